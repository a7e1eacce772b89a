/*
 * Joins the checks declared by checkGroups() to a table of descriptions and renders the result as
 * aligned text or as JSON. Both outputs come from listedChecks, which walks the groups, builds
 * each full name, looks it up through describeCheck and adds what the group and the matching entry
 * say about running it. The table is searched from the top, so its order decides which entry wins
 * when two patterns match one name. Nothing is cached: each call builds the list anew, and its
 * items point into the vector checkGroups() keeps for the program's life.
 */
#include "host/validate/check_descriptions.h"

#include <algorithm>
#include <utility>

#include "host/system/json.h"
#include "host/system/shell_pattern.h"

namespace {

// One entry per check or family of checks, in the groups' order. A check
// added to a group needs its line here (a test holds every declared check
// to a description).
const CheckDescription descriptions[] = {
    {"*.completes", "the group's process ran to its end and said so, within --timeout"},
    {"*.load", "the module loads and hands out its factory"},

    {"binary.elf-tables", "the file is an ELF shared object with a dynamic symbol table",
     ModuleForm::so},
    {"binary.word-size", "the ELF object has linkhost's word size", ModuleForm::so},
    {"binary.only-the-factory-exported",
     "the only symbol the module defines is CreateZelmLinkHandler", ModuleForm::so},
    {"binary.pe-tables", "the file is a PE image whose tables lie within it",
     ModuleForm::dll},
    {"binary.i386-dll", "the PE image is a 32-bit i386 DLL", ModuleForm::dll},
    {"binary.one-undecorated-export",
     "the DLL exports CreateZelmLinkHandler alone, undecorated", ModuleForm::dll},
    {"binary.system-imports-only", "the DLL imports from system DLLs only",
     ModuleForm::dll},

    {"calls.handler-table-stack-*",
     "every handler operation pops exactly its arguments, called at this stack "
     "misalignment",
     ModuleForm::dll},
    {"calls.link-table-stack-*",
     "every link operation pops exactly its arguments, called at this stack misalignment",
     ModuleForm::dll},
    {"calls.filtered-copy-stack-*",
     "a filtered block at this stack misalignment comes out as at an aligned stack",
     ModuleForm::dll},

    {"handler.factory", "the factory returns a handler"},
    {"handler.factory-new-each-call", "each factory call returns a new handler"},
    {"handler.query-a", "QueryA answers 0"},
    {"handler.query-b", "QueryB answers 8"},
    {"handler.test-a", "TestA answers true"},
    {"handler.test-b", "TestB answers false"},
    {"handler.test-c", "TestC answers false"},
    {"handler.colour", "the handler's colour is 0x00800000"},
    {"handler.fill-a", "FillA returns and leaves the handler usable"},
    {"handler.notifications", "the handler's notifications return"},
    {"handler.type-name", "the type name written is \"audio\" and its NUL, 6 bytes"},
    {"handler.version-text", "the version text is stable, printable and NUL-terminated"},
    {"handler.input-bitmap", "each call hands a new 12 x 12 input port bitmap"},
    {"handler.output-bitmap", "each call hands a new 12 x 12 output port bitmap"},
    {"handler.create-link", "the handler creates distinct new links"},
    {"handler.link-query-a", "a link's QueryA answers 0"},
    {"handler.link-tests", "a link's TestA, TestB and TestC answer false"},
    {"handler.link-notifications", "a link's notifications return"},
    {"handler.new-link-status", "a new link shows no status"},

    {"statuses.ids-before-initialize", "status ids are 0 before Initialize"},
    {"statuses.registered-in-order", "Initialize registers the three statuses in order"},
    {"statuses.status-bitmaps", "each status comes with a 17 x 17 bitmap"},
    {"statuses.muted-bitmap", "the muted bitmap shows what the contract draws"},
    {"statuses.dc-offset-bitmap", "the DC offset bitmap shows what the contract draws"},
    {"statuses.dc-filter-bitmap", "the DC filter bitmap shows what the contract draws"},
    {"statuses.bitmaps-differ", "the three status bitmaps differ"},
    {"statuses.muted-and-filtered", "a muted filtered link shows both statuses in order"},
    {"statuses.muted", "a muted link shows the muted status"},
    {"statuses.filtered", "a filtered link shows the DC filter status"},
    {"statuses.initialize-again", "a second Initialize registers the statuses again"},
    {"statuses.ids-after-second-initialize",
     "a link shows the ids of the second registration"},

    {"menus.handler-count", "the handler menu has 2 items"},
    {"menus.handler-text-0", "handler item 0 reads \"Set Properties...\""},
    {"menus.handler-text-1", "handler item 1 reads \"Signal Analysis...\""},
    {"menus.handler-text-other", "other handler indices leave the text untouched"},
    {"menus.item-0-counts", "handler item 0's message box counts its selections"},
    {"menus.item-0-counter", "handler item 0's counter goes on from 5 to 8"},
    {"menus.item-0-wraps", "handler item 0's counter wraps past INT_MAX"},
    {"menus.item-1", "handler item 1 shows its message box"},
    {"menus.item-other", "other handler indices do nothing and show no box"},
    {"menus.link-count", "the link menu has 2 items"},
    {"menus.link-texts-new", "a new link's menu offers mute and the DC filter"},
    {"menus.link-mute", "after mute the link menu offers unmute"},
    {"menus.link-filter", "after the filter the link menu offers to unapply it"},
    {"menus.link-run-other", "running other link indices switches nothing"},
    {"menus.link-text-other", "other link indices leave the text untouched"},
    {"menus.link-switched-back", "switching both back restores the new link's texts"},

    {"block.inputs-summed", "the host's routine sees the inputs summed"},
    {"block.descriptor", "the routine gets the block's descriptor"},
    {"block.route-output-count", "the copy out writes exactly the frame count"},
    {"block.clear-at-block-start", "the mix is cleared at each block's start"},
    {"block.process-twice-clears", "a second Process in a block sees a cleared mix"},
    {"block.no-callback-no-treatment",
     "a link without a routine is neither muted nor filtered"},
    {"block.no-callback-hands-on", "a link without a routine hands its input on"},
    {"block.next-kept", "the next link is kept and handed on to"},
    {"block.full-block", "a full block of 256 frames comes out whole"},
    {"block.frame-count-change-descriptor",
     "a frame count changed between blocks reaches the descriptor"},
    {"block.frame-count-change", "a frame count changed between blocks comes out right"},

    {"filter.bit-exact-*",
     "the DC filter matches its formula bit for bit at this frame count"},
    {"filter.restart-cleared",
     "the filter switched on again restarts from a cleared state"},
    {"filter.muted-filtered-decay", "a muted filtered link puts out the filter's decay"},
    {"filter.mute", "a muted link puts out silence"},
    {"filter.muted-routine-hears-silence",
     "a muted link's routine hears silence from the block's first input"},

    {"mends.frames-*", "a frame count out of 1 to 256 is clamped and copied right"},
    {"mends.rewrites-copy-within-block",
     "a routine that rewrites the descriptor does not spoil the copy of its block"},
    {"mends.rewrites-next-block", "the next block has its own descriptor again"},
    {"mends.rewrites-next-copy", "the next block's copy comes out right"},
    {"mends.finite-after-*", "the output is finite after this input"},
    {"mends.no-subnormal-from-subnormal-input",
     "subnormal input gives no subnormal output"},
    {"mends.no-subnormal-in-decay", "the filter's decay gives no subnormal output"},
    {"mends.exact-zero-after-silence", "the output is exactly zero after silence"},

    {"realtime.no-allocation", "the block operations never allocate or free"},
    {"realtime.no-lock", "the block operations never take a lock"},
    {"realtime.no-sleep", "the block operations never sleep or yield"},
    {"realtime.no-system-call", "the block operations make no I/O or other system call"},

    {"threads.mute-from-ui-thread",
     "mute switched from a second thread treats every block one way throughout"},
    {"threads.filter-from-ui-thread",
     "the filter switched from a second thread treats every block one way throughout"},
    {"threads.filter-on-from-cleared-state",
     "the filter switched on at any instruction starts from a cleared state"},

    {"speed.block-time-*",
     "every timed block fits the real-time budget at this rate, a one-off stall "
     "re-run"},
    {"speed.filtered-block",
     "a filtered block's time against the formula's (judged from strictness 8)"},

    {"sequences.played",
     "seeded random sequences of every operation keep the contract's model"},

    {"soak.bit-exact", "millions of frames come out bit for bit the reference filter's"},
    {"soak.finite", "every soaked block's output is finite"},
};

// Combines whether the group loads the module with the form of file the entry judges. The binary
// checks give "never" even where their form is dll, a calls check of form dll gives "always", and
// a filter check of form any gives "for_dll".
const char* wineNeed(const CheckGroup& group, ModuleForm form) {
  // This test has to come first: with the form tested before it, binary.i386-dll would be listed
  // as needing Wine although its file is only read.
  if (!group.loadsModule) return "never";
  return form == ModuleForm::dll ? "always" : "for_dll";
}

}  // namespace

// Returns a copy of the first entry in table order whose glob matches. A broad pattern placed
// above a narrower one therefore hides it: "filter.*" put ahead of "filter.mute" would describe
// filter.mute too. The copy stays valid on its own, since its pointers lead to string literals.
CheckDescription describeCheck(const std::string& name) {
  for (const CheckDescription& entry : descriptions)
    if (matchesShellPattern(entry.pattern, name)) return entry;
  // Empty strings rather than null, since listedChecks turns the description into a std::string,
  // which must not be built from a null pointer. The form falls back to any through its member
  // initializer, so a check without an entry is still listed, with a blank description.
  return {"", ""};
}

// Names come from the groups, not from the table, so adding a description does not by itself put a
// check on the list. Both outputs keep the order built here.
std::vector<ListedCheck> listedChecks() {
  std::vector<ListedCheck> list;
  for (const CheckGroup& group : checkGroups()) {
    std::vector<std::string> names;
    for (const std::string& check : group.checks)
      names.push_back(std::string(group.name) + "." + check);
    // The runner's own name goes through the same lookup as the declared ones. It matches
    // "*.completes", whose form is any, so calls.completes gets "for_dll" while calls checks of
    // form dll get "always".
    names.push_back(std::string(group.name) + ".completes");
    for (const std::string& name : names) {
      const CheckDescription entry = describeCheck(name);
      // The address taken is that of the group inside the static vector checkGroups() returns by
      // reference; were the loop variable a copy, the pointer would dangle once the loop moved on.
      list.push_back(
          {name, entry.description, &group, entry.form, wineNeed(group, entry.form)});
    }
  }
  return list;
}

namespace {

// A ModuleForm value added later would come out as "any" until it gets a branch of its own here.
const char* formWord(ModuleForm form) {
  return form == ModuleForm::dll ? "dll" : form == ModuleForm::so ? "so" : "any";
}

// Raised when a key of the list goes or changes its meaning.
constexpr int listSchemaVersion = 1;

}  // namespace

// Takes two passes over one list, because the longest name has to be known before the first line
// can be padded.
std::string checkListText() {
  const std::vector<ListedCheck> list = listedChecks();
  std::size_t width = 0;
  for (const ListedCheck& check : list) width = std::max(width, check.name.size());
  std::string text;
  // Pads each name to two columns past the longest. With a longest name of 30 characters, a name
  // of 12 gets 30 + 2 - 12 = 20 spaces, so its description starts after column 32. The subtraction
  // is unsigned but cannot wrap, because width is at least the size of each name.
  for (const ListedCheck& check : list)
    text += check.name + std::string(width + 2 - check.name.size(), ' ') +
            check.description + "\n";
  return text;
}

// The strictness, loading and duration values are the group's, so the checks of one group all
// report the same ones, its completes included. Thus speed.filtered-block shows 5, its group's
// level, though checkSpeed can fail it only from strictness 8.
std::string checkListJson() {
  JsonValue checks = JsonValue::array(JsonValue::Layout::linePerItem);
  for (const ListedCheck& check : listedChecks())
    checks.push(JsonValue::object({{"name", check.name},
                                   {"group", check.group->name},
                                   {"description", check.description},
                                   {"from_strictness", check.group->fromStrictness},
                                   {"loads_module", check.group->loadsModule},
                                   {"module_form", formWord(check.form)},
                                   {"needs_wine", check.wine},
                                   {"needs_display", false},
                                   {"runs_for_duration", check.group->runsForDuration}}));
  JsonValue document = JsonValue::object();
  // The array is moved in once it is complete, so checks must not be used after this line.
  document.add("schema_version", listSchemaVersion).add("checks", std::move(checks));
  return document.documentText();
}
