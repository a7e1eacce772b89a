// What each check of checks.h proves, in one line, and what it needs to run:
// `linkhost validate --list` prints it. A description belongs to a check
// name or to a family of names given as a glob ("filter.bit-exact-*"); the
// first entry that matches a name describes it.
#ifndef ZELM_HOST_VALIDATE_CHECK_DESCRIPTIONS_H
#define ZELM_HOST_VALIDATE_CHECK_DESCRIPTIONS_H

#include <string>
#include <vector>

#include "host/validate/checks.h"

// The module files a check judges; on the other form it reports a skip.
enum class ModuleForm { any, dll, so };

struct CheckDescription {
  const char* pattern;  // "group.check", or a glob over such names
  const char* description;
  ModuleForm form = ModuleForm::any;
};

// Empty description when no entry matches `name`.
CheckDescription describeCheck(const std::string& name);

// One entry of the list: a check as the runner reports it, declared ones
// in each group's order and then the runner's own GROUP.completes.
struct ListedCheck {
  std::string name;
  std::string description;
  const CheckGroup* group;
  ModuleForm form;
  // Whether it needs Wine: "never" (the file is read only), "for_dll" (a
  // .dll is loaded in the Windows helper under Wine) or "always" (only a
  // .dll is judged, and under Wine).
  const char* wine;
};

std::vector<ListedCheck> listedChecks();

// `linkhost validate --list`: one line per check, its name and its
// description in aligned columns; as JSON, each check's requirements too.
std::string checkListText();
std::string checkListJson();

#endif
