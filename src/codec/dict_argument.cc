/*
 * Sorts an SQL argument by its SQLite type without looking up or preparing a dictionary, so an id
 * with no row still passes.
 */
#include "codec/dict_argument.h"

#include <fmt/format.h>

#include "rules/names.h"
#include "sqlite/statement.h"

namespace rowpack {

Result<DictArgument> read_dict_argument_kind(const Call& call, int index, const char* id_context) {
  DictArgument argument;
  switch (call.type(index)) {
    case SQLITE_NULL: return argument;
    case SQLITE_INTEGER: {
      ROWPACK_ASSIGN_OR_RETURN(const int64_t given, call.int64(index));
      // Compared at 64 bits, so 4294967295 is not mistaken for -1 and goes on to the 32-bit read.
      if (given == kNoDictId) return argument;
      ROWPACK_ASSIGN_OR_RETURN_CTX(argument.id, call.int32(index), id_context);
      argument.kind = DictArgument::Kind::Id;
      return argument;
    }
    case SQLITE_BLOB:
      // An empty blob is still Content, not None.
      argument.kind = DictArgument::Kind::Content;
      argument.content = call.bytes(index);
      return argument;
    // Text and floats land here, even '5' or 5.0.
    default:
      return Error(
          fmt::format("dict argument must be int or blob, got {}", type_name(call.type(index))));
  }
}

}  // namespace rowpack
