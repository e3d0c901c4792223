#include "create_extension/error.h"

#include <gtest/gtest.h>

namespace rowpack {
namespace {

TEST(ChainForm, RendersCausesByCount) {
  struct Case {
    Error error;
    std::string text;
  };
  const Case cases[] = {
      {Error("outer"), "outer"},
      {Error("inner").context("outer"), "outer\n\nCaused by:\n    inner"},
      {Error("no rows").context("getting dict").context("loading dictionary from int"),
       "loading dictionary from int\n\nCaused by:\n    0: getting dict\n    1: no rows"},
      // Continuation lines of a cause line up under its first line.
      {Error("two\nlines").context("outer"), "outer\n\nCaused by:\n    two\n    lines"},
      {Error("c").context("b\nb2").context("a"),
       "a\n\nCaused by:\n    0: b\n       b2\n    1: c"},
      // The outermost message is not indented, even when it spans lines.
      {Error("x").context("first\nsecond"), "first\nsecond\n\nCaused by:\n    x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.chain_text(), c.text);
}

TEST(ChainForm, NumbersFieldsFiveWideFromTen) {
  Error e("c10");
  for (int i = 9; i >= 0; --i) e = std::move(e).context("c" + std::to_string(i));
  e = std::move(e).context("top");
  std::string text = e.chain_text();
  EXPECT_NE(text.find("\n    9: c9\n   10: c10"), std::string::npos) << text;
}

}  // namespace
}  // namespace rowpack
