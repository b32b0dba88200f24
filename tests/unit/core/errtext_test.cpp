/*
 * Checks the stack's error numbers against their symbols and texts: a table in number order is
 * compared with the library's own, chosen texts word for word, and public constants with plain
 * numbers. A text ends with its symbol in parentheses, except for 0 and numbers outside the table.
 * The last tests follow a number from set_stack_errno into errno and on to the line printed on
 * standard error. They share the global errno, so each one sets it before the call whose result it
 * checks.
 */
#include "core/errtext.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

using namespace kiwa;

// The symbols in number order: the numbering applications compile against.
const char* const symbols[] = {
    nullptr,        "EDOM",          "ERANGE",          "E2BIG",          "EACCES",
    "EAGAIN",       "EBADF",         "EBUSY",           "ECHILD",         "EDEADLK",
    "EEXIST",       "EFAULT",        "EFBIG",           "EINTR",          "EINVAL",
    "EIO",          "EISDIR",        "EMFILE",          "EMLINK",         "ENAMETOOLONG",
    "ENFILE",       "ENODEV",        "ENOENT",          "ENOEXEC",        "ENOLCK",
    "ENOMEM",       "ENOSPC",        "ENOSYS",          "ENOTDIR",        "ENOTEMPTY",
    "ENOTTY",       "ENXIO",         "EPERM",           "EPIPE",          "EROFS",
    "ESPIPE",       "ESRCH",         "EXDEV",           "ENMFILE",        "EWOULDBLOCK",
    "EINPROGRESS",  "EALREADY",      "ENOTSOCK",        "EDESTADDRREQ",   "EMSGSIZE",
    "EPROTOTYPE",   "ENOPROTOOPT",   "EPROTONOSUPPORT", "ESOCKTNOSUPPORT", "EOPNOTSUPP",
    "EPFNOSUPPORT", "EAFNOSUPPORT",  "EADDRINUSE",      "EADDRNOTAVAIL",  "ENETDOWN",
    "ENETUNREACH",  "ENETRESET",     "ECONNABORTED",    "ECONNRESET",     "ENOBUFS",
    "EISCONN",      "ENOTCONN",      "ESHUTDOWN",       "ETIMEDOUT",      "ECONNREFUSED",
    "EHOSTDOWN",    "EHOSTUNREACH",  "ESTALE",          "EREMOTE",        "EBADRPC",
    "ERPCMISMATCH", "EPROGUNAVAIL",  "EPROGMISMATCH",   "EPROCUNAVAIL",   "EILSEQ",
    "EINVFNC",      "ENOPATH",       "ECONTR",          "EINVMEM",        "EINVENV",
    "EINVFMT",      "EINVACC",       "EINVDAT",         "EDEADLOCK",      "ECURDIR",
    "ENOTSAM",      "ETXTBSY",       "ENOTBLK",         "EUCLEAN",        "ETOOMANYREFS",
    "ELOOP",        "EPROCLIM",      "EUSERS",          "EDQUOT",         "EVDBAD",
    "ENORMTWD",     "EOVERFLOW",
};
// The loop below indexes this table up to stack_errno_count, so a new number needs its symbol here
// at the same position; a shorter table would be read past its end.
static_assert(sizeof(symbols) / sizeof(symbols[0]) == stack_errno_count);

TEST(ErrText, EveryEntryIsDescriptionThenItsSymbolInParentheses) {
  // Starts at 1 because entry 0 is null: number 0 has a text but no symbol.
  for (int n = 1; n < stack_errno_count; ++n) {
    SCOPED_TRACE(n);
    const std::string text = stack_errno_texts[n];
    const std::string tail = std::string(" (") + symbols[n] + ")";
    // Guards the unsigned subtraction below: a text shorter than its tail would wrap the start
    // position and make substr throw.
    ASSERT_GT(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    EXPECT_LE(text.size(), 69u);  // the text buffer holds 69 characters
    EXPECT_STREQ(stack_errno_name(n), symbols[n]);
  }
}

TEST(ErrText, QuotedTexts) {
  // 97 is the first number past the table. The lowest int is written as a subtraction because
  // 2147483648 does not fit an int literal.
  const struct { int n; const char* text; } cases[] = {
      {0, "No Error"},
      {1, "Input to function out of range (EDOM)"},
      {11, "Bad address (EFAULT)"},
      {14, "Invalid argument (EINVAL)"},
      {38, "No more files (ENMFILE)"},
      {39, "Operation would block (EWOULDBLOCK)"},
      {53, "Can't assign requested address (EADDRNOTAVAIL)"},
      {54, "Network is down (ENETDOWN)"},
      {62, "Can't send after socket shutdown (ESHUTDOWN)"},
      {71, "RPC prog. not avail (EPROGUNAVAIL)"},
      {74, "Multibyte/wide character encoding error (EILSEQ)"},
      {75, "Invalid function number (EINVFNC)"},
      {77, "Memory area destroyed (ECONTR)"},
      {83, "Locking violation (EDEADLOCK)"},
      {84, "Attempt to remove current directory (ECURDIR)"},
      {85, "Not same device (ENOTSAM)"},
      {94, "RVD related disk error (EVDBAD)"},
      {95, "Out of remote working directory stuctures (ENORMTWD)"},
      {96, "Value too large (EOVERFLOW)"},
      {97, "Unknown error: 97"},
      {-1, "Unknown error: -1"},
      {-2147483647 - 1, "Unknown error: -2147483648"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_STREQ(_stack_strerror(c.n), c.text);
    EXPECT_STREQ(stack_strerror(c.n), c.text);
  }
}

TEST(ErrText, NamesOfNumbersWithoutSymbol) {
  // 0 lies inside the table but has no symbol, so it gets the same numeric fallback as 200 and -5.
  const struct { int n; const char* name; } cases[] = {
      {63, "ETIMEDOUT"}, {0, "errno 0"}, {200, "errno 200"}, {-5, "errno -5"},
      {96, "EOVERFLOW"}, {1, "EDOM"},
  };
  for (const auto& c : cases) EXPECT_STREQ(stack_errno_name(c.n), c.name) << c.n;
}

TEST(ErrText, NumbersOfThePublicHeader) {
  EXPECT_EQ(E_NOSPC, 26);
  EXPECT_EQ(E_WOULDBLOCK, 39);
  EXPECT_EQ(E_AFNOSUPPORT, 51);
  EXPECT_EQ(E_TIMEDOUT, 63);
  EXPECT_EQ(E_HOSTUNREACH, 66);
  EXPECT_EQ(E_OVERFLOW, 96);
  EXPECT_STREQ(stack_errno_name(E_CONNREFUSED), "ECONNREFUSED");
  EXPECT_STREQ(stack_errno_name(E_DEADLK), "EDEADLK");
  // EDEADLK (9) and EDEADLOCK (83) are separate numbers in this stack, so neither constant may be
  // defined as the other.
  EXPECT_STREQ(stack_errno_name(E_DEADLOCK), "EDEADLOCK");
}

TEST(ErrText, SetStoresTheStackNumberInBoth) {
  // Cleared first so that a 14 left by earlier code cannot pass for the stored one.
  errno = 0;
  set_stack_errno(E_INVAL);
  EXPECT_EQ(stack_errno, 14);
  EXPECT_EQ(errno, 14);  // the stack's number, not the host's EINVAL (22)
}

TEST(ErrText, PerrorPrintsPrefixAndTextOfErrno) {
  const struct { const char* prefix; const char* out; } cases[] = {
      {"connect", "connect: Connection refused (ECONNREFUSED)\n"},
      {"", "Connection refused (ECONNREFUSED)\n"},
      {nullptr, "Connection refused (ECONNREFUSED)\n"},
  };
  for (const auto& c : cases) {
    // Set again in every round, since library calls made by the round before may have changed
    // errno.
    set_stack_errno(E_CONNREFUSED);
    testing::internal::CaptureStderr();
    _stack_perror(c.prefix);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.out);
  }
  // Written to errno alone: stack_errno still holds ECONNREFUSED from the loop, so the expected
  // text shows that errno is what gets printed.
  errno = 300;
  testing::internal::CaptureStderr();
  stack_perror("x");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "x: Unknown error: 300\n");
}

}  // namespace
