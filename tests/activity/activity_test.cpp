/*
 * Checks the two outputs of the activity code: the JSON-lines event file and the desktop notices.
 * The event tests write into a temp folder and read the file back as text; the notice tests put a
 * fake app into a handle cell and look at what it recorded.
 */
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "base/nlohmann_json.hpp"

#include "activity/client_events.hpp"
#include "activity/notifications.hpp"
#include "lib/fake_shell.hpp"
#include "support/temp_dir.hpp"

namespace tolvaranix::activity {
namespace {

using testing::TempDir;

std::vector<std::string> lines_of(const std::filesystem::path& file) {
    std::istringstream in(testing::read_text(file));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(ClientEvents, CreatesTheFolderAndAppendsOneSortedLinePerEvent) {
    TempDir tmp;
    append_client_event(tmp.path(), "chat.session_started", nlohmann::json{{"requestId", nullptr}});
    append_client_event(tmp.path(), "chat.saved",
                        nlohmann::json{{"threadId", "t"}, {"model", nullptr}, {"messageCount", 2}});
    const auto file = tmp.path() / "activity" / "client-events.jsonl";
    const std::string text = testing::read_text(file);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find('\r'), std::string::npos);
    const auto lines = lines_of(file);
    ASSERT_EQ(lines.size(), 2u);
    // rfind with position 0 can match only at the start, so this is a prefix test; the time that
    // follows varies and is not compared.
    EXPECT_EQ(lines[0].rfind(R"({"at":")", 0), 0u);
    // The fragment begins at the UTC offset that ends the time, and its keys stand in alphabetical
    // order.
    EXPECT_NE(lines[0].find(R"(+00:00","details":{"requestId":null},"event":"chat.session_started"})"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find(R"("details":{"messageCount":2,"model":null,"threadId":"t"},"event":"chat.saved"})"),
              std::string::npos)
        << lines[1];
}

TEST(ClientEvents, AnUncreatableFolderDropsTheEventQuietly) {
    TempDir tmp;
    // A plain file under the name the folder needs makes creating it fail, whatever rights the
    // test runs with.
    testing::write_text(tmp.path() / "activity", "a file stands here");
    append_client_event(tmp.path(), "chat.error", nlohmann::json{{"message", "x"}});
    EXPECT_EQ(testing::read_text(tmp.path() / "activity"), "a file stands here");
}

class Notifications : public ::testing::Test {
protected:
    TempDir tmp;
    std::shared_ptr<testing::FakeApp> app = std::make_shared<testing::FakeApp>();
    lib::AppHandleCell cell;

    // Points the settings lookup at the temp folder, where write_settings puts its file; without
    // it the result would depend on the settings of whoever runs the tests.
    void SetUp() override { ::setenv("XDG_DATA_HOME", (tmp.path() / "home").c_str(), 1); }
    void TearDown() override { ::unsetenv("XDG_DATA_HOME"); }
    void write_settings(const std::string& text) {
        testing::write_text(tmp.path() / "home" / "Tolvaranix" / "settings.json", text);
    }
};

TEST_F(Notifications, TitlesBySettingAndHandle) {
    show_desktop_notification(NotificationKind::agent_done, "avant le handle", cell);  // no handle yet: nothing
    ASSERT_TRUE(cell.set(app));

    // No settings file exists yet, so this also shows that notices are on by default.
    show_desktop_notification(NotificationKind::indexing_done, "Toutes les sources liées sont à jour.", cell);
    // The body here is another kind's title, so the expected "Lien synchronisé" has to come from
    // the kind.
    show_desktop_notification(NotificationKind::link_synced, "Indexation terminée", cell);
    write_settings("{ not json");  // unreadable settings never silence a notice
    show_desktop_notification(NotificationKind::agent_done, "Playbook « Résumer dossier » terminé.", cell);
    write_settings(R"({"desktopNotifications": false})");
    show_desktop_notification(NotificationKind::agent_done, "tu", cell);

    // Five calls, three recorded: the one before the handle and the one with the setting off leave
    // nothing.
    ASSERT_EQ(app->notified.size(), 3u);
    EXPECT_EQ(app->notified[0].title, "Indexation terminée");
    EXPECT_EQ(app->notified[0].body, "Toutes les sources liées sont à jour.");
    EXPECT_EQ(app->notified[1].title, "Lien synchronisé");
    EXPECT_EQ(app->notified[2].title, "Agent terminé");
    EXPECT_EQ(app->notified[2].body, "Playbook « Résumer dossier » terminé.");
}

}  // namespace
}  // namespace tolvaranix::activity
