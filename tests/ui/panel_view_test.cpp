/*
 * Checks the function that turns the update state, the account, the selected character and the
 * pending launch into the texts and enabled flags the panel shows. The tests build plain values,
 * call panel_view and compare fields, so no window is needed. Most start from ready_update and
 * signed_in, a state in which the world can be entered once a character is selected, and change
 * what they are about.
 */
#include "panel_view.h"

#include <gtest/gtest.h>

namespace launcher {
namespace {

using accounts::AccountSnapshot;
using accounts::CharacterEntry;

// A finished, successful check: an executable is set, while checking and failed keep their
// defaults. Tests that need another state change the copy they get.
UpdateCopy ready_update() {
  UpdateCopy update;
  update.status = "Up to date";
  update.build = "2026.12.1";
  update.executable = "/data/versions/2026.12.1-0123456789ab/Quillmere.exe";
  update.progress = 1.0f;
  return update;
}

// The default character has id 11, which the enter-world test selects. The fields are given by
// position, with busy as the fourth, so a change to their order in AccountSnapshot must be
// followed here.
AccountSnapshot signed_in(std::vector<CharacterEntry> characters = {{"Ilse", 11, 0}}) {
  return AccountSnapshot{"Wren", std::move(characters), "Ready", false, false};
}

// Entry i gets the name Hero<i>, the id 100 + i and the slot i, so entry 9 is Hero9 with id 109 in
// slot 9. The cast is needed because braces refuse a narrowing conversion.
std::vector<CharacterEntry> characters(std::size_t n) {
  std::vector<CharacterEntry> list;
  for (std::size_t i = 0; i < n; ++i)
    list.push_back({"Hero" + std::to_string(i), 100 + i, static_cast<std::uint8_t>(i)});
  return list;
}

TEST(PanelView, VersionRowAndRetry) {
  struct Case {
    const char* name;
    std::string build;
    bool failed;
    bool playing;
    const char* version;
    bool retry;
  } cases[] = {
      {"no build", "", false, false, "Game version: not installed", false},
      {"build known", "2026.12.1", false, false, "Game version: 2026.12.1", false},
      {"failed check", "2026.12.1", true, false, "Game version: 2026.12.1", true},
      {"failed while playing", "", true, true, "Game version: not installed", false},
      {"playing, no failure", "b", false, true, "Game version: b", false},
  };
  // Retry is expected only for a failed check while no game is being played. The version row
  // depends on the build alone: a failed check still shows a known build, and an empty one reads
  // as not installed.
  for (const Case& c : cases) {
    UpdateCopy update;
    update.build = c.build;
    update.failed = c.failed;
    AccountSnapshot account;
    account.playing = c.playing;
    PanelView view = panel_view(update, account, std::nullopt, std::nullopt);
    EXPECT_EQ(view.version, c.version) << c.name;
    EXPECT_EQ(view.retry_shown, c.retry) << c.name;
  }
}

TEST(PanelView, AccountRowFollowsAccountAndBusy) {
  struct Case {
    const char* name;
    std::optional<std::string> account;
    bool busy;
    std::optional<std::string> signed_in_as;
    bool buttons;
  } cases[] = {
      {"signed out, idle", std::nullopt, false, std::nullopt, true},
      {"signed out, signing in", std::nullopt, true, std::nullopt, false},
      {"signed in, idle", "Wren", false, "Signed in as Wren", true},
      {"signed in, busy", "Wren", true, "Signed in as Wren", false},
      {"name with format characters", "100% ##me %s", false, "Signed in as 100% ##me %s", true},
  };
  // The two results are independent: the text follows the account and the buttons follow busy. The
  // last name must come through unchanged, although % and ## have a meaning in format strings and
  // ImGui labels.
  for (const Case& c : cases) {
    AccountSnapshot account{c.account, {}, "status", c.busy, false};
    PanelView view = panel_view(UpdateCopy{}, account, std::nullopt, std::nullopt);
    EXPECT_EQ(view.signed_in_as, c.signed_in_as) << c.name;
    EXPECT_EQ(view.account_buttons_enabled, c.buttons) << c.name;
  }
}

TEST(PanelView, NoCharactersGivesTenDisabledEmptySlots) {
  PanelView view = panel_view(ready_update(), signed_in({}), std::nullopt, std::nullopt);
  EXPECT_EQ(view.slot_heading, "Characters \u00B7 0/10");
  for (std::size_t i = 0; i < character_slot_count; ++i) {
    // The label counts from one, so index 0 reads "Empty slot 1" and index 9 reads "Empty slot
    // 10".
    EXPECT_EQ(view.slots[i].label, "Empty slot " + std::to_string(i + 1));
    EXPECT_FALSE(view.slots[i].enabled);
    EXPECT_FALSE(view.slots[i].character_id);
  }
}

TEST(PanelView, SlotsShowCharactersInOrderThenNumberedEmptyPositions) {
  AccountSnapshot account = signed_in({{"Ilse", 11, 0}, {"Bram", 12, 4}, {"50% ##x", 13, 7}});
  // Characters fill the positions in list order, not by their own slot number: Bram has slot 4 but
  // stands at index 1. The selection is matched by id, so 12 marks that entry and not the first.
  PanelView view = panel_view(ready_update(), account, 12, std::nullopt);
  EXPECT_EQ(view.slot_heading, "Characters \u00B7 3/10");
  EXPECT_EQ(view.slots[0].label, "Ilse\nSlot 0");
  EXPECT_EQ(view.slots[1].label, "Bram\nSlot 4");
  EXPECT_EQ(view.slots[2].label, "50% ##x\nSlot 7");
  EXPECT_EQ(view.slots[1].character_id, 12u);
  EXPECT_FALSE(view.slots[0].selected);
  EXPECT_TRUE(view.slots[1].selected);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(view.slots[i].enabled);
  // Index 3 gives "Empty slot 4" even though Bram's label also says slot 4, because an empty label
  // names the position on the panel.
  for (std::size_t i = 3; i < character_slot_count; ++i) {
    EXPECT_EQ(view.slots[i].label, "Empty slot " + std::to_string(i + 1)) << "position, not a free slot number";
    EXPECT_FALSE(view.slots[i].enabled);
  }

  account.busy = true;
  PanelView busy = panel_view(ready_update(), account, 12, std::nullopt);
  for (const SlotView& slot : busy.slots) EXPECT_FALSE(slot.enabled);
  EXPECT_TRUE(busy.slots[1].selected) << "busy greys the selection out but keeps it";
}

TEST(PanelView, MoreThanTenCharactersShowsTenAndCountsAll) {
  // Twelve entries overflow the ten positions. The heading still counts them all, index 9 holds
  // the tenth, and the last two have no position. With no room left, the form is off as well.
  PanelView view = panel_view(ready_update(), signed_in(characters(12)), std::nullopt, std::nullopt);
  EXPECT_EQ(view.slot_heading, "Characters \u00B7 12/10");
  EXPECT_EQ(view.slots[9].label, "Hero9\nSlot 9");
  EXPECT_FALSE(view.form_enabled);
}

TEST(PanelView, NewCharacterFormNeedsAccountIdleAndAFreeSlot) {
  struct Case {
    const char* name;
    std::optional<std::string> account;
    bool busy;
    std::size_t count;
    bool enabled;
  } cases[] = {
      {"signed in, idle, room", "Wren", false, 9, true},
      {"signed in, idle, none yet", "Wren", false, 0, true},
      {"ten characters", "Wren", false, 10, false},
      {"busy", "Wren", true, 3, false},
      {"signed out", std::nullopt, false, 0, false},
  };
  // The limit lies between 9 and 10 characters: nine leave one position free and ten leave none.
  // The signed-out case has no characters, so the missing account alone must turn the form off.
  for (const Case& c : cases) {
    AccountSnapshot account{c.account, characters(c.count), "", c.busy, false};
    EXPECT_EQ(panel_view(ready_update(), account, std::nullopt, std::nullopt).form_enabled, c.enabled) << c.name;
  }
}

TEST(PanelView, EnterWorldNeedsEveryCondition) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing. Each one edits the
    // four inputs in place before the view is made.
    void (*change)(UpdateCopy&, AccountSnapshot&, std::optional<std::uint64_t>& selected,
                   std::optional<std::uint64_t>& pending);
    bool enabled;
  } cases[] = {
      {"all hold", [](UpdateCopy&, AccountSnapshot&, auto&, auto&) {}, true},
      {"launch pending", [](UpdateCopy&, AccountSnapshot&, auto&, auto& pending) { pending = 11; }, false},
      {"busy", [](UpdateCopy&, AccountSnapshot& a, auto&, auto&) { a.busy = true; }, false},
      {"signed out", [](UpdateCopy&, AccountSnapshot& a, auto&, auto&) { a.account.reset(); }, false},
      {"nothing selected", [](UpdateCopy&, AccountSnapshot&, auto& selected, auto&) { selected.reset(); }, false},
      {"no executable", [](UpdateCopy& u, AccountSnapshot&, auto&, auto&) { u.executable.reset(); }, false},
      {"check running", [](UpdateCopy& u, AccountSnapshot&, auto&, auto&) { u.checking = true; }, false},
      {"failed check", [](UpdateCopy& u, AccountSnapshot&, auto&, auto&) { u.failed = true, u.executable.reset(); },
       false},
      {"playing does not matter by itself", [](UpdateCopy&, AccountSnapshot& a, auto&, auto&) { a.playing = true; },
       true},
  };
  // Every case starts again from inputs that satisfy all conditions, so a disabled button can be
  // traced to the change of that case. The failed check is the one case that alters two fields,
  // since it also drops the executable.
  for (const Case& c : cases) {
    UpdateCopy update = ready_update();
    AccountSnapshot account = signed_in();
    std::optional<std::uint64_t> selected = 11;
    std::optional<std::uint64_t> pending;
    c.change(update, account, selected, pending);
    EXPECT_EQ(panel_view(update, account, selected, pending).enter_world_enabled, c.enabled) << c.name;
  }
}

TEST(PanelView, RetryStaysEnabledWhileBusy) {
  UpdateCopy update;
  update.failed = true;
  update.status = "Update server unavailable. Retry when connected.";
  AccountSnapshot account{std::nullopt, {}, "Signing in\u2026", true, false};
  // Busy turns off the account buttons but not the retry, which depends on the update. Entering
  // the world is ruled out several times over here: no account, no selection, no executable, and
  // busy.
  PanelView view = panel_view(update, account, std::nullopt, std::nullopt);
  EXPECT_TRUE(view.retry_shown);
  EXPECT_FALSE(view.account_buttons_enabled);
  EXPECT_FALSE(view.enter_world_enabled);
}

}  // namespace
}  // namespace launcher
