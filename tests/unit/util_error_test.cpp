/*
 * Checks that an error keeps its text, its kind and its causes as it is passed upwards. Trees of
 * errors are built by wrapping, joining, silencing and coding, then questioned through their
 * message, their kind and their list of causes. A kind question searches the tree, so added
 * context does not hide what went wrong. The last test covers Result, which hands a caller either
 * a value or such an error.
 */
#include "util/error.hpp"

#include <gtest/gtest.h>

namespace kestrova {
namespace {

TEST(Error, WrapPrefixesMessageAndKeepsCause) {
  Error cause("connection refused");
  Error wrapped = Error::wrap("load model manifest", cause);
  EXPECT_EQ(wrapped.message(), "load model manifest: connection refused");
  ASSERT_EQ(wrapped.causes().size(), 1u);
  EXPECT_EQ(wrapped.causes()[0].message(), "connection refused");
}

TEST(Error, KindTestsLookThroughWrappingAndJoining) {
  struct Case {
    const char* name;
    Error error;
    ErrorKind kind;
  };
  // The first case nests two wraps, so a search limited to direct causes would miss the canceled
  // error. The last puts the match second in a join, behind a plain error, so the search must not
  // give up after the first branch.
  const Case cases[] = {
      {"canceled twice wrapped", Error::wrap("a", Error::wrap("b", canceled_error())),
       ErrorKind::canceled},
      {"deadline", Error::wrap("request", deadline_exceeded_error()), ErrorKind::deadline_exceeded},
      {"coded",
       Error::wrap("translate", Error::coded("backend_error", "Backend returned an error.", 503)),
       ErrorKind::coded},
      {"silent", Error::silent(Error("already shown")), ErrorKind::silent},
      {"help", Error::wrap("serve", Error("flag: help requested", ErrorKind::help_requested)),
       ErrorKind::help_requested},
      {"end of stream", Error("EOF", ErrorKind::end_of_stream), ErrorKind::end_of_stream},
      {"unexpected end",
       Error::wrap("read", Error("unexpected EOF", ErrorKind::unexpected_end_of_stream)),
       ErrorKind::unexpected_end_of_stream},
      {"not found", Error::from_errno(ENOENT, "open x"), ErrorKind::not_found},
      {"second of joined",
       Error::join({Error("cuda runtime: x"), Error::wrap("cpu runtime", canceled_error())}),
       ErrorKind::canceled},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(c.error.is(c.kind)) << c.name;
    // No case carries an unrelated kind.
    EXPECT_FALSE(c.error.is(ErrorKind::process_exit)) << c.name;
  }
  EXPECT_FALSE(Error("plain").is(ErrorKind::canceled));
}

TEST(Error, CodedErrorTextIsMessageOrCode) {
  Error with_message = Error::coded("model_loading", "Model is loading, please wait.", 503);
  EXPECT_EQ(with_message.message(), "Model is loading, please wait.");
  EXPECT_EQ(with_message.code(), "model_loading");
  EXPECT_EQ(with_message.status(), 503);
  // With an empty message the text falls back to the code, while coded_message() still reports the
  // empty string, so a caller can tell that no message was given.
  Error without_message = Error::coded("x_code", "", 500);
  EXPECT_EQ(without_message.message(), "x_code");
  EXPECT_EQ(without_message.coded_message(), "");
  Error wrapped = Error::wrap("outer", with_message);
  // The code sits on the inner error, so it is read through the pointer that find returns. That
  // pointer is asserted non-null because the next check dereferences it.
  const Error* found = wrapped.find(ErrorKind::coded);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code(), "model_loading");
}

TEST(Error, JoinPutsOneErrorPerLine) {
  Error joined = Error::join({Error("cuda runtime: exited"), Error("cpu runtime: exited")});
  EXPECT_EQ(joined.message(), "cuda runtime: exited\ncpu runtime: exited");
  EXPECT_EQ(joined.causes().size(), 2u);
}

TEST(Error, SilentKeepsCauseMessage) {
  Error silent = Error::silent(Error::wrap("x", Error("y")));
  EXPECT_EQ(silent.message(), "x: y");
  EXPECT_TRUE(silent.is(ErrorKind::silent));
}

TEST(Error, ResultCarriesValueOrError) {
  auto half = [](int n) -> Result<int> {
    // Odd input takes the error path: half(3) yields "odd number", while half(8) is 4 and half of
    // that is 2.
    if (n % 2 != 0) {
      return fail("odd number");
    }
    return n / 2;
  };
  EXPECT_EQ(half(8).value(), 4);
  ASSERT_FALSE(half(3));
  EXPECT_EQ(half(3).error().message(), "odd number");
  EXPECT_EQ(half(half(8).value()).value(), 2);
}

}  // namespace
}  // namespace kestrova
