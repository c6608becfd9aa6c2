/*
 * Checks the tray menu's pure logic against a fixed state: which change each edit needs, the entry
 * order, the update item's text and sensitivity, and how item ids turn into commands. No GTK menu
 * is built. two_peers is the baseline that most tests copy and edit.
 */
#include "tray/menu.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "i18n/i18n.hpp"

namespace quillet::tray {
namespace {

using app::AppState;
using app::Command;
using Kind = MenuEntry::Kind;

// Sets the first and the last id byte, so each id's hex starts with `first` and ends in "0f", as
// the layout test expects.
runtime::PeerStatus peer(std::string name, uint8_t first, bool online) {
  runtime::PeerStatus row{.name = std::move(name), .id = {}, .online = online};
  row.id.bytes[0] = first;
  row.id.bytes[15] = 0x0f;
  return row;
}

// A baseline with two peers in a set order, a code and seconds left, so that each case can change
// exactly one of them.
AppState two_peers() {
  AppState state;
  state.locale = "en";
  state.status.peers = {peer("Desk", 0xab, true), peer("Laptop", 0x01, false)};
  state.status.pairing_code = "042917";
  state.status.code_seconds_left = 65;
  return state;
}

TEST(TrayMenu, ChangeDecision) {
  struct Case {
    const char* what;
    std::function<void(AppState&)> change;
    MenuChange expected;
  };
  // Each case edits a fresh copy of the base state. The None cases touch fields that menu_change
  // does not compare at all. The Texts cases change status or view in ways that add or remove no
  // entry. A nearby device counts here: it makes status differ, but nearby is not part of the
  // layout.
  const Case cases[] = {
      {"nothing", [](AppState&) {}, MenuChange::None},
      {"manual address", [](AppState& s) { s.manual_address_shown = true; }, MenuChange::None},
      {"autostart", [](AppState& s) { s.autostart_enabled = true; }, MenuChange::None},
      {"peer online", [](AppState& s) { s.status.peers[1].online = true; }, MenuChange::Rebuild},
      {"peer renamed", [](AppState& s) { s.status.peers[0].name = "Den"; }, MenuChange::Rebuild},
      {"peer added", [](AppState& s) { s.status.peers.push_back(peer("New", 7, false)); },
       MenuChange::Rebuild},
      {"peers reordered", [](AppState& s) { std::swap(s.status.peers[0], s.status.peers[1]); },
       MenuChange::Rebuild},
      {"to own code", [](AppState& s) { s.view = app::View::OwnCode; }, MenuChange::Rebuild},
      {"pairing error", [](AppState& s) { s.status.pairing_error = "x"; }, MenuChange::Rebuild},
      {"sync message", [](AppState& s) { s.status.sync_message = "x"; }, MenuChange::Rebuild},
      {"notice", [](AppState& s) { s.status.notice = "x"; }, MenuChange::Rebuild},
      {"locale", [](AppState& s) { s.locale = "zh"; }, MenuChange::Rebuild},
      {"to settings", [](AppState& s) { s.view = app::View::Settings; }, MenuChange::Texts},
      {"seconds left", [](AppState& s) { s.status.code_seconds_left = 64; }, MenuChange::Texts},
      {"new code", [](AppState& s) { s.status.pairing_code = "111222"; }, MenuChange::Texts},
      {"update check", [](AppState& s) { s.update_check_running = true; }, MenuChange::Texts},
      {"sending files", [](AppState& s) { s.status.sending_files = true; }, MenuChange::Texts},
      {"nearby device", [](AppState& s) { s.status.nearby.push_back(peer("N", 3, false)); },
       MenuChange::Texts},
  };
  const AppState base = two_peers();
  for (const Case& c : cases) {
    AppState next = base;
    c.change(next);
    EXPECT_EQ(menu_change(base, next), c.expected) << c.what;
  }
  // Before the first refresh there is no last state, so the first call always rebuilds.
  EXPECT_EQ(menu_change(std::nullopt, base), MenuChange::Rebuild);

  AppState own_code = base;
  own_code.view = app::View::OwnCode;
  AppState back = own_code;
  back.view = app::View::AddDevice;
  // Leaving OwnCode removes the code and cancel entries, so it must rebuild, just as entering
  // OwnCode does.
  EXPECT_EQ(menu_change(own_code, back), MenuChange::Rebuild) << "away from own code";
  back.view = app::View::OwnCode;
  back.status.pairing_error = "changed";
  own_code.status.pairing_error = "before";
  // The view stays on OwnCode here, so only the changed error text can cause the rebuild.
  EXPECT_EQ(menu_change(own_code, back), MenuChange::Rebuild) << "error text changed";
}

// Line entries have no id, so they are identified by their text; every other kind is identified by
// its id.
std::vector<std::pair<Kind, std::string>> shape(const std::vector<MenuEntry>& entries) {
  std::vector<std::pair<Kind, std::string>> out;
  for (const MenuEntry& e : entries) {
    out.emplace_back(e.kind, e.kind == Kind::Line ? e.text : e.id);
  }
  return out;
}

TEST(TrayMenu, LayoutOrder) {
  // A default state has no code view, no messages and no peers, so only the status item and the
  // fixed tail with two separators remain.
  AppState empty;
  EXPECT_EQ(shape(menu_layout(empty)), (std::vector<std::pair<Kind, std::string>>{
                                           {Kind::Fixed, "status"},
                                           {Kind::Separator, ""},
                                           {Kind::Fixed, "add"},
                                           {Kind::Separator, ""},
                                           {Kind::Fixed, "settings"},
                                           {Kind::Fixed, "check-updates"},
                                           {Kind::Fixed, "quit"},
                                       }));

  // Turning on every optional part shows where each one goes: the code after the status item, the
  // three lines in their fixed order, and the peers in list order between separators.
  AppState full = two_peers();
  full.view = app::View::OwnCode;
  full.status.pairing_error = "E";
  full.status.sync_message = "S";
  full.status.notice = "N";
  EXPECT_EQ(shape(menu_layout(full)), (std::vector<std::pair<Kind, std::string>>{
                                          {Kind::Fixed, "status"},
                                          {Kind::Fixed, "code"},
                                          {Kind::Line, "E"},
                                          {Kind::Line, "S"},
                                          {Kind::Line, "N"},
                                          {Kind::Separator, ""},
                                          {Kind::Device, "remove:ab00000000000000000000000000000f"},
                                          {Kind::Device, "remove:0100000000000000000000000000000f"},
                                          {Kind::Separator, ""},
                                          {Kind::Fixed, "add"},
                                          {Kind::Fixed, "cancel"},
                                          {Kind::Separator, ""},
                                          {Kind::Fixed, "settings"},
                                          {Kind::Fixed, "check-updates"},
                                          {Kind::Fixed, "quit"},
                                      }));
}

TEST(TrayMenu, CheckForUpdatesIsDisabledWhileACheckRuns) {
  i18n::set_language("en");
  AppState state = two_peers();
  const auto check = [&] {
    for (const ItemText& item : item_texts(state)) {
      if (item.id == kCheckUpdatesId) return item;
    }
    return ItemText{};
  };
  EXPECT_TRUE(check().enabled);
  const std::string idle_text = check().text;
  state.update_check_running = true;
  EXPECT_FALSE(check().enabled);
  // Both the text and the sensitivity change, so a running check cannot be started again from the
  // tray.
  EXPECT_NE(check().text, idle_text);
  EXPECT_EQ(check().text, "Checking for Updates…");
}

TEST(TrayMenu, DispatchTable) {
  const std::string lower = "00112233445566778899aabbccddeeff";
  std::string upper = lower;
  // An upper-case copy of the same digits, used to show that from_hex ignores case.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const DeviceId id = *DeviceId::from_hex(lower);
  struct Case {
    std::string id;
    std::optional<Command> expected;
  };
  // The remove cases cover upper case, which is accepted, and refuse one digit too few or too
  // many, a non-hex character and an empty suffix. The case of the prefix itself matters. Fixed
  // ids must match exactly, so "quit " with a trailing space is refused.
  const Case cases[] = {
      {"add", Command::ShowPairing{}},
      {"code", Command::ShowPairing{}},
      {"cancel", Command::CancelPairing{}},
      {"settings", Command::ShowSettings{}},
      {"check-updates", Command::CheckForUpdates{}},
      {"quit", Command::Quit{}},
      {"remove:" + lower, Command::RemoveDevice{id}},
      {"remove:" + upper, Command::RemoveDevice{id}},
      {"remove:" + lower.substr(1), std::nullopt},
      {"remove:" + lower + "0", std::nullopt},
      {"remove:" + lower.substr(0, 31) + "g", std::nullopt},
      {"remove:", std::nullopt},
      {"Remove:" + lower, std::nullopt},
      {"status", std::nullopt},
      {"", std::nullopt},
      {"quit ", std::nullopt},
      {"unknown", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(menu_command(c.id), c.expected) << c.id;
}

TEST(TrayMenu, DispatchPostsActionsOnly) {
  std::vector<app::UserEvent> posted;
  const PostEvent post = [&](app::UserEvent event) {
    posted.push_back(std::move(event));
    return true;
  };
  dispatch_menu_event(post, "settings");
  // The "remove:123" suffix is too short to parse, so it posts nothing and only two actions
  // arrive.
  dispatch_menu_event(post, "remove:123");
  dispatch_menu_event(post, "quit");
  EXPECT_EQ(posted, (std::vector<app::UserEvent>{app::UserEvent::Action{Command::ShowSettings{}},
                                                 app::UserEvent::Action{Command::Quit{}}}));
  // An ended loop refuses the post; the event is dropped without complaint.
  int refused = 0;
  // The comma expression counts the call and then returns false, as a closed queue would. Dispatch
  // must call post once and ignore the refusal.
  dispatch_menu_event([&](app::UserEvent) { return ++refused, false; }, "add");
  EXPECT_EQ(refused, 1);
}

// Upper-case input still gives a lower-case id, so ids stay the same however the DeviceId was
// parsed.
TEST(TrayMenu, RemoveIdIsLowerCaseHex) {
  EXPECT_EQ(remove_id(*DeviceId::from_hex("00112233445566778899AABBCCDDEEFF")),
            "remove:00112233445566778899aabbccddeeff");
}

}  // namespace
}  // namespace quillet::tray
