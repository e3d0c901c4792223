// Values made by the SQL functions against the zstd command-line tool: our
// normal frames are ordinary Zstandard frames, the tool's frames decode with
// zstd_decompress, and a dictionary trained by the tool serves as a blob
// dictionary on both sides.
#include <filesystem>
#include <fstream>
#include <iterator>

#include "sqlite_fixture.h"
#include "zstd_support.h"

namespace rowpack_test {
namespace {

constexpr const char* kZstd = "/usr/bin/zstd";

class ZstdToolInterop : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(_WIN32)
    GTEST_SKIP() << "the zstd tool is a program of the build machine, which a Windows program "
                    "cannot start";
#endif
    if (!std::filesystem::exists(kZstd)) GTEST_SKIP() << "no zstd tool at " << kZstd;
    records_ = sample_records(300, 11);
    for (size_t i = 0; i < records_.size(); ++i) text_ += records_[i];
  }

  // Decompresses `file` with the tool (optionally with a dictionary file).
  std::string tool_decompress(const std::string& file, const std::string& dict_file = "") {
    const std::string out = file + ".out";
    std::string cmd = std::string(kZstd) + " -q -d -f " + quoted(file) + " -o " + quoted(out);
    if (!dict_file.empty()) cmd += " -D " + quoted(dict_file);
    EXPECT_EQ(run_command(cmd), 0) << cmd;
    std::ifstream in(out, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  Db db_;
  ScratchDir dir_;
  std::vector<std::string> records_;
  std::string text_;
};

TEST_F(ZstdToolInterop, ToolDecodesOurNormalFrames) {
  const std::string dict = train_dictionary(records_);
  const std::string dict_file = dir_.write("trained.dict", dict);
  const int64_t id = store_dictionary(db_, dict);
  struct Case {
    const char* name;
    std::string sql;
    std::vector<Param> params;
    bool with_dict;
  };
  const Case cases[] = {
      {"plain", "select zstd_compress(?, 19)", {text_}, false},
      {"empty", "select zstd_compress('')", {}, false},
      {"dictionary by id", "select zstd_compress(?, 5, ?)", {records_[0], id}, true},
      {"dictionary as blob",
       "select zstd_compress(?, 5, ?, 0)",
       {records_[1], BlobParam{dict}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file =
        dir_.write(std::string(c.name) + ".zst", db_.value(c.sql, c.params).bytes);
    std::string expected = c.params.empty() ? "" : std::get<std::string>(c.params[0]);
    EXPECT_EQ(tool_decompress(file, c.with_dict ? dict_file : ""), expected);
  }
}

TEST_F(ZstdToolInterop, ToolFramesDecodeWithZstdDecompress) {
  const std::string input = dir_.write("input.txt", text_);
  struct Case {
    const char* name;
    std::string command;  // writes out.zst
  };
  const Case cases[] = {
      // Declares the content size, carries a checksum.
      {"file",
       std::string(kZstd) + " -q -f -19 " + quoted(input) + " -o " + quoted(dir_.path("out.zst"))},
      // From a pipe: no content size in the header.
      {"stream",
       "cat " + quoted(input) + " | " + kZstd + " -q -c > " + quoted(dir_.path("out.zst"))},
      // Several frames back to back.
      {"two frames", std::string(kZstd) + " -q -c " + quoted(input) + " > " +
                         quoted(dir_.path("out.zst")) + " && " + kZstd + " -q -c -1 " +
                         quoted(input) + " >> " + quoted(dir_.path("out.zst"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(run_command(c.command), 0) << c.command;
    const std::string frames = dir_.read("out.zst");
    const std::string expected = std::string(c.name) == "two frames" ? text_ + text_ : text_;
    EXPECT_EQ(db_.value("select zstd_decompress(?, 1)", {BlobParam{frames}}), text_value(expected));
  }
}

TEST_F(ZstdToolInterop, ToolTrainedDictionaryWorksAsBlobDictionary) {
  std::string sample_args;
  for (size_t i = 0; i < records_.size(); ++i) {
    sample_args += " " + quoted(dir_.write("sample" + std::to_string(i), records_[i]));
  }
  const std::string dict_file = dir_.path("tool.dict");
  ASSERT_EQ(run_command(std::string(kZstd) + " -q --train --maxdict=4096" + sample_args + " -o " +
                        quoted(dict_file)),
            0);
  const std::string dict = dir_.read("tool.dict");
  ASSERT_FALSE(dict.empty());
  const std::string& x = records_[7];

  // Ours with the tool's dictionary, read back by us and by the tool.
  const std::string ours = db_.value("select zstd_compress(?, 3, ?)", {x, BlobParam{dict}}).bytes;
  EXPECT_LT(ours.size(), db_.value("select zstd_compress(?, 3)", {x}).bytes.size());
  EXPECT_EQ(db_.value("select zstd_decompress(?, 1, ?)", {BlobParam{ours}, BlobParam{dict}}),
            text_value(x));
  EXPECT_EQ(tool_decompress(dir_.write("ours.zst", ours), dict_file), x);

  // The tool's frame with that dictionary, read by us (blob and stored id).
  const std::string x_file = dir_.write("x.txt", x);
  ASSERT_EQ(run_command(std::string(kZstd) + " -q -f -D " + quoted(dict_file) + " " +
                        quoted(x_file) + " -o " + quoted(dir_.path("tool.zst"))),
            0);
  const std::string theirs = dir_.read("tool.zst");
  const int64_t id = store_dictionary(db_, dict);
  EXPECT_EQ(db_.value("select zstd_decompress(?, 1, ?)", {BlobParam{theirs}, BlobParam{dict}}),
            text_value(x));
  EXPECT_EQ(db_.value("select zstd_decompress(?, 0, ?, 0)", {BlobParam{theirs}, id}),
            blob_value(x));
}

}  // namespace
}  // namespace rowpack_test
