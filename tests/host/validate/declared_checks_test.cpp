// The runner and the checks' library agree: linkhost validate reports, for
// each group, the checks the library declares for it.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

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

}  // namespace
