// The manual page renders without a warning, and names every option the
// option scan takes and every message the program can write, so that it
// can't fall behind the code.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

#include "test_util.h"

namespace {

// The page as a reader sees it, on one line, with single spaces.
std::string rendered_page() {
  const RunResult result = run_shell(
      std::string("groff -man -Tascii -rHY=0 -rLL=200n -P-cbou ") + MANUAL_PAGE,
      "", ".");
  EXPECT_EQ(result.status, 0) << result.err;
  std::string text;
  for (char c : result.out) {
    const bool space = c == ' ' || c == '\n' || c == '\t';
    if (!(space && (text.empty() || text.back() == ' '))) {
      text += space ? ' ' : c;
    }
  }
  return text;
}

// The text of a report's fixed part, without the ": " around it, split at
// any %s field.
std::vector<std::string> fixed_parts(std::string format) {
  if (format.ends_with("\\n")) format.resize(format.size() - 2);
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= format.size()) {
    size_t field = format.find("%s", start);
    if (field == std::string::npos) field = format.size();
    std::string part = format.substr(start, field - start);
    while (part.starts_with(":") || part.starts_with(" ")) part.erase(0, 1);
    while (part.ends_with(" ")) part.pop_back();
    if (!part.empty()) parts.push_back(part);
    start = field + 2;
  }
  return parts;
}

std::string source(const std::string& name) {
  return read_file(std::string(SOURCE_DIR) + "/src/" + name);
}

// Both the page in the source tree and the one the build made from it.
TEST(ManualPage, RendersWithoutWarnings) {
  for (const std::string& page : {std::string(SOURCE_DIR) + "/doc/gzpress.1.in",
                                  std::string(MANUAL_PAGE)}) {
    for (const std::string& command :
         {"groff -man -ww -z " + page,
          "man --warnings -l " + page + " >/dev/null"}) {
      const RunResult result = run_shell(command, "", ".");
      EXPECT_EQ(result.status, 0) << command;
      EXPECT_EQ(result.err, "") << command;
    }
  }
}

TEST(ManualPage, ShowsVersionInHeader) {
  EXPECT_NE(rendered_page().find("gzpress " GZPRESS_VERSION),
            std::string::npos);
}

// The page that the README tells a reader to open shows the version too:
// it is the one the build made, not its template.
TEST(ManualPage, ReadmePointsAtPageWithVersion) {
  const std::string readme = read_file(std::string(SOURCE_DIR) + "/README.md");
  const std::regex command(R"re(man -l ([^ `)]+))re");
  int pages = 0;
  for (std::sregex_iterator i(readme.begin(), readme.end(), command), end;
       i != end; ++i) {
    std::string page = (*i)[1];
    // The README's build tree is build/; this one may be elsewhere.
    if (page.starts_with("build/")) {
      page = std::filesystem::path(MANUAL_PAGE).parent_path() / page.substr(6);
    }
    const RunResult shown = run_shell("man -l " + page, "", SOURCE_DIR);
    EXPECT_NE(shown.out.find("gzpress " GZPRESS_VERSION), std::string::npos)
        << "man -l " << (*i)[1];
    ++pages;
  }
  EXPECT_GT(pages, 0);
}

TEST(ManualPage, NamesEveryOptionAndMessage) {
  const std::string page = rendered_page();
  std::set<std::string> wanted = {"-1", "-9"};  // the level digits' ends
  const std::string cli = source("cli.cc");
  const std::regex option(R"re(arg == "(-[a-z-])")re");
  for (std::sregex_iterator i(cli.begin(), cli.end(), option), end; i != end;
       ++i) {
    wanted.insert((*i)[1]);
  }
  ASSERT_GE(wanted.size(), 6u);

  // The program's own texts, and the fixed parts of its report lines.
  const std::regex text(R"re((?:fatal|failed)(_system)?\("([^"]+)"\))re");
  const std::regex about(R"re(failed_file\([^;"]*"([^"]+)")re");
  const std::regex line(R"re(program_line\(\{([^}]*)\}\))re");
  const std::regex literal(R"re("([^"]*)")re");
  for (const auto& file :
       std::filesystem::directory_iterator(std::string(SOURCE_DIR) + "/src")) {
    if (file.path().extension() != ".cc") continue;
    const std::string code = read_file(file.path());
    for (std::sregex_iterator i(code.begin(), code.end(), text), end; i != end;
         ++i) {
      wanted.insert((*i)[1].matched ? (*i)[2].str() + ": " : (*i)[2].str());
    }
    for (std::sregex_iterator i(code.begin(), code.end(), about), end; i != end;
         ++i) {
      wanted.insert((*i)[1]);
    }
    for (std::sregex_iterator i(code.begin(), code.end(), line), end; i != end;
         ++i) {
      const std::string parts = (*i)[1];
      for (std::sregex_iterator j(parts.begin(), parts.end(), literal);
           j != std::sregex_iterator(); ++j) {
        for (const std::string& part : fixed_parts((*j)[1])) {
          wanted.insert(part);
        }
      }
    }
  }
  ASSERT_GE(wanted.size(), 18u);
  for (const std::string& w : wanted) {
    EXPECT_NE(page.find(w), std::string::npos) << "not in the page: " << w;
  }
}

}  // namespace
