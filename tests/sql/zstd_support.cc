/*
 * Helpers that make the dictionaries, frames and tool runs the compression tests compare against.
 * A dictionary goes from training into a table row or straight into a frame built by libzstd;
 * paths are quoted before they enter a shell command. Training and compression errors are recorded
 * as test failures and give an empty string, so the caller keeps running. The define has to
 * precede any include of zstd.h, since the magicless format belongs to its static-only API.
 */
#define ZSTD_STATIC_LINKING_ONLY
#include "zstd_support.h"

#include <stdlib.h>
#if !defined(_WIN32)
#include <sys/wait.h>
#endif
#include <zdict.h>
#include <zstd.h>

#include <cstdlib>

namespace rowpack_test {

// ZDICT takes the samples as one concatenated buffer plus a list of lengths. The capacity is only
// an upper limit, so the result is cut to the size actually trained.
std::string train_dictionary(const std::vector<std::string>& samples, size_t capacity) {
  std::string joined;
  std::vector<size_t> sizes;
  for (const auto& s : samples) {
    joined += s;
    sizes.push_back(s.size());
  }
  std::string dict(capacity, '\0');
  size_t n = ZDICT_trainFromBuffer(dict.data(), dict.size(), joined.data(), sizes.data(),
                                   static_cast<unsigned>(sizes.size()));
  if (ZDICT_isError(n)) {
    ADD_FAILURE() << "training: " << ZDICT_getErrorName(n);
    return {};
  }
  dict.resize(n);
  return dict;
}

int64_t store_dictionary(Db& db, const std::string& dict) {
  db.exec(
      "create table if not exists _zstd_dicts (id integer primary key autoincrement, "
      "chooser_key text unique, dict blob not null);"
      "insert or ignore into _zstd_dicts values (-1, '[nodict]', '');");
  // The unique column accepts any number of nulls, so storing the same dictionary twice gives two
  // rows with different ids.
  db.rows("insert into _zstd_dicts (chooser_key, dict) values (null, ?)", {BlobParam{dict}});
  return sqlite3_last_insert_rowid(db.get());
}

std::string reference_frame(const std::string& data, int level, const std::string& dict,
                            bool compact, bool prepared) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CDict* cdict = nullptr;
  if (prepared) {
    cdict = ZSTD_createCDict(dict.data(), dict.size(), level);
    // The context only references the prepared dictionary, which must therefore live until
    // compression ends; its level is the one used.
    ZSTD_CCtx_refCDict(cctx, cdict);
  } else {
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_loadDictionary(cctx, dict.data(), dict.size());
  }
  ZSTD_CCtx_setPledgedSrcSize(cctx, data.size());
  if (compact) {
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 0);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_dictIDFlag, 0);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_format, ZSTD_f_zstd1_magicless);
  }
  std::string out(ZSTD_compressBound(data.size()), '\0');
  size_t n = ZSTD_compress2(cctx, out.data(), out.size(), data.data(), data.size());
  ZSTD_freeCCtx(cctx);
  ZSTD_freeCDict(cdict);
  if (ZSTD_isError(n)) {
    ADD_FAILURE() << "reference compression: " << ZSTD_getErrorName(n);
    return {};
  }
  out.resize(n);
  return out;
}

int64_t declared_content_size(const std::string& frame) {
  unsigned long long n = ZSTD_getFrameContentSize(frame.data(), frame.size());
  // Both sentinels sit at the top of the unsigned range; a plain cast would turn the error one
  // into -2.
  if (n == ZSTD_CONTENTSIZE_UNKNOWN || n == ZSTD_CONTENTSIZE_ERROR) return -1;
  return static_cast<int64_t>(n);
}

int run_command(const std::string& command) {
  int status = std::system(command.c_str());
#if defined(_WIN32)
  return status;
#else
  // system() returns a wait status here: exit code 1 arrives as 256. A command killed by a signal
  // gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
}

std::string quoted(const std::string& s) {
  std::string out = "'";
  // A quote can't be escaped inside single quotes, so close, escape and reopen: it's becomes
  // 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace rowpack_test
