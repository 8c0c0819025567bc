// The main of a test program that holds the tests of several sources (tavrin_test bundles the
// one-source tests of a folder into one program). CTest runs the program once per source, with
// --tavrin-test-source naming the source whose tests that run takes: a run selects exactly the
// tests one program of its own would have held, and any --gtest_filter given still applies.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr std::string_view source_flag = "--tavrin-test-source=";

// Whether a test declared in `file` belongs to `source`. The compiler names the file by the path it
// was given, which a compiler cache makes relative to the build tree (include/.test-sources/src/...).
bool declared_in(std::string_view file, std::string_view source) {
  return file == source ||
         (file.size() > source.size() && file.ends_with(source) && file[file.size() - source.size() - 1] == '/');
}

// Removes the flag from argv and returns its value (empty when absent).
std::string take_source(int& argc, char** argv) {
  std::string source;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with(source_flag)) {
      source = arg.substr(source_flag.size());
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  argv[argc] = nullptr;
  return source;
}

}  // namespace

int main(int argc, char** argv) {
  std::string source = take_source(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  if (source.empty()) {
    return RUN_ALL_TESTS();
  }

  // Every test of the other sources goes on the filter's negative side.
  testing::UnitTest& unit = *testing::UnitTest::GetInstance();
  std::vector<std::string> others;
  std::set<std::string> own;
  for (int s = 0; s < unit.total_test_suite_count(); ++s) {
    const testing::TestSuite& suite = *unit.GetTestSuite(s);
    for (int t = 0; t < suite.total_test_count(); ++t) {
      const testing::TestInfo& info = *suite.GetTestInfo(t);
      std::string name = std::string(info.test_suite_name()) + "." + info.name();
      if (declared_in(info.file(), source)) {
        own.insert(std::move(name));
      } else {
        others.push_back(std::move(name));
      }
    }
  }
  if (own.empty()) {
    std::fprintf(stderr, "no test of this program was declared in %s\n", source.c_str());
    return 1;
  }
  // A name held by two sources could be selected only for both or neither.
  for (const std::string& name : others) {
    if (own.contains(name)) {
      std::fprintf(stderr, "%s is declared in %s and in another source of this program\n", name.c_str(),
                   source.c_str());
      return 1;
    }
  }

  std::string filter = GTEST_FLAG_GET(filter);
  std::string::size_type dash = filter.find('-');
  std::string positive = dash == std::string::npos ? filter : filter.substr(0, dash);
  std::string negative = dash == std::string::npos ? std::string() : filter.substr(dash + 1);
  if (positive.empty()) {
    positive = "*";
  }
  for (const std::string& name : others) {
    if (!negative.empty()) {
      negative += ':';
    }
    negative += name;
  }
  GTEST_FLAG_SET(filter, negative.empty() ? positive : positive + "-" + negative);
  return RUN_ALL_TESTS();
}
