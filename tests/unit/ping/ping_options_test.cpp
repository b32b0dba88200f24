// The ping program's command line, run as the program itself: exact output
// and exit status for each option error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/version.h"
#include "support/run_program.h"

namespace {

// Must stay above the cases table, which copies it while being initialised; objects in one file
// are built in the order they are written.
const std::string usage = "ping [-?dfhstv] [-c count] [-C COM-port] [-w wait] host [size]\n";

// One command line without the program name, and the exact text expected on each output stream.
struct option_case {
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status;
};

// When two options clash, the message names the later one first, so both orders are listed.
// Complaints about unknown options or missing arguments go to standard error, while the usage line
// goes to standard output.
const option_case cases[] = {
    {{}, usage, "", 1},
    {{"-?"}, usage, "", 1},
    {{"-c", "0", "10.0.0.1"}, "illegal count argument\n\n" + usage, "", 1},
    {{"-c", "zero", "10.0.0.1"}, "illegal count argument\n\n" + usage, "", 1},
    {{"-w", "2", "-f", "10.0.0.1"}, "`-f' option is incompatible with `-w' option\n\n" + usage, "",
     1},
    {{"-f", "-w", "2", "10.0.0.1"}, "`-w' option is incompatible with `-f' option\n\n" + usage, "",
     1},
    {{"-w", "0.0005", "10.0.0.1"}, "wait must be >= 0.001\n\n" + usage, "", 1},
    {{"-x", "10.0.0.1"}, usage, "ping: invalid option -- 'x'\n", 1},
    {{"-c"}, usage, "ping: option requires an argument -- 'c'\n", 1},
    {{"-d", "-s", "-t"}, usage, "", 1},  // options without a host
    {{"-v"}, std::string(kiwa::stack_version_string()) + "\n" + usage, "", 1},
    {{"-c", "3", "-c"}, usage, "ping: option requires an argument -- 'c'\n", 1},
    {{"-w", "0.5", "-f"}, "`-f' option is incompatible with `-w' option\n\n" + usage, "", 1},
};

// The parameter is an index into cases.
class PingOptions : public ::testing::TestWithParam<int> {};

}  // namespace

TEST_P(PingOptions, OutputAndStatus) {
  const option_case& c = cases[GetParam()];
  auto r = kiwa_test::run_program("programs/ping/ping", c.args);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.status, c.status);
}
// The range stops before its upper bound, and the bound is computed from the table, so an added
// row is run without a change here.
INSTANTIATE_TEST_SUITE_P(Table, PingOptions,
                         ::testing::Range(0, int(sizeof cases / sizeof cases[0])));
