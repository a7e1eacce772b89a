// The runner and the checks' library agree: linkhost validate reports, for
// each group, the checks the library declares for it.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "host/validate/check_descriptions.h"
#include "host/validate/checks.h"
#include "tests/linkhost/run_program.h"
#include "tests/linkhost/work_directory.h"

namespace {

class Validate : public InWorkDirectory {
 protected:
  ProgramResult validate(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {LINKHOST_PATH, "validate"});
    return runProgram(arguments, directory);
  }
};

// What the runner holds each group to: on the sound module, at the highest
// strictness, every group reports exactly the checks it declares, in their
// order, and declares none of the runner's own.
TEST_F(Validate, EveryGroupReportsExactlyTheChecksItDeclaresInOrder) {
  const ProgramResult result =
      validate({NATIVE_MODULE_PATH, "--strictness", "10", "--duration", "0.2", "--json"});
  EXPECT_EQ(result.status, 0) << result.err;
  std::map<std::string, std::vector<std::string>> reported;
  const nlohmann::json report = nlohmann::json::parse(result.out);
  for (const auto& verdict : report.at("checks")) {
    const std::string name = verdict.at("name");
    const std::string group = name.substr(0, name.find('.'));
    const std::string check = name.substr(group.size() + 1);
    if (check != "completes" && check != "load") reported[group].push_back(check);
  }
  for (const CheckGroup& group : checkGroups()) {
    SCOPED_TRACE(group.name);
    EXPECT_FALSE(group.checks.empty());
    EXPECT_EQ(reported[group.name], group.checks);
    for (const std::string& check : group.checks)
      EXPECT_TRUE(check != "completes" && check != "load") << check;
  }
  EXPECT_EQ(reported.size(), checkGroups().size()) << "a group the library does not have";
}

// Every check carries a line that says what it proves, the runner's own
// GROUP.completes with them, and --list prints each in aligned columns.
TEST_F(Validate, ListShowsEveryCheckWithItsDescription) {
  const std::vector<ListedCheck> listed = listedChecks();
  std::size_t declared = 0;
  for (const CheckGroup& group : checkGroups()) declared += group.checks.size() + 1;
  EXPECT_EQ(listed.size(), declared);
  for (const ListedCheck& check : listed)
    EXPECT_NE(check.description, "") << check.name << " says nothing of what it proves";
  EXPECT_NE(describeCheck("filter.load").description, std::string());

  const ProgramResult text = validate({"--list"});
  EXPECT_EQ(text.status, 0) << text.err;
  std::istringstream lines(text.out);
  std::vector<std::string> shown;
  for (std::string line; std::getline(lines, line);) shown.push_back(line);
  ASSERT_EQ(shown.size(), listed.size()) << text.out;
  const std::size_t column = shown[0].find(listed[0].description);
  for (std::size_t i = 0; i < shown.size(); ++i) {
    EXPECT_EQ(shown[i].rfind(listed[i].name + " ", 0), 0u) << shown[i];
    EXPECT_EQ(shown[i].find(listed[i].description), column) << shown[i];
  }
}

// --list --json gives each check's requirements: the strictness it runs
// from, whether it needs Wine, and a display (none does).
TEST_F(Validate, ListAsJsonGivesEachChecksRequirements) {
  const ProgramResult result = validate({"--list", "--json"});
  ASSERT_EQ(result.status, 0) << result.err;
  const nlohmann::json list = nlohmann::json::parse(result.out);
  EXPECT_EQ(list.at("schema_version"), 1);
  std::map<std::string, nlohmann::json> byName;
  for (const auto& check : list.at("checks")) {
    byName[check.at("name")] = check;
    EXPECT_EQ(check.at("needs_display"), false);
    EXPECT_NE(check.at("description"), "");
  }
  struct Case {
    const char* name;
    int fromStrictness;
    const char* wine;
    const char* form;
  };
  const Case cases[] = {
      {"binary.pe-tables", 1, "never", "dll"},  // the file is read, not loaded
      {"binary.elf-tables", 1, "never", "so"},
      {"calls.handler-table-stack-4", 1, "always", "dll"},
      {"handler.colour", 1, "for_dll", "any"},
      {"filter.bit-exact-255", 2, "for_dll", "any"},
      {"threads.completes", 5, "for_dll", "any"},
      {"soak.finite", 10, "for_dll", "any"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(byName.count(c.name), 1u);
    const nlohmann::json& check = byName[c.name];
    EXPECT_EQ(check.at("from_strictness"), c.fromStrictness);
    EXPECT_EQ(check.at("needs_wine"), c.wine);
    EXPECT_EQ(check.at("module_form"), c.form);
  }
  EXPECT_EQ(byName["soak.finite"].at("runs_for_duration"), true);
}

}  // namespace
