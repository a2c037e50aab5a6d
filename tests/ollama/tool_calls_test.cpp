/*
 * Checks how tool calls are read out of a model's message and how image files are put into a list
 * of chat messages. Parsing runs over a table of raw JSON messages. The image tests write small
 * files to a temporary folder and pass attach_images_to_messages a policy with a size limit and an
 * opener that turns a path into a descriptor. Where attaching fails, the messages must be left
 * exactly as they were.
 */
#include "ollama/tool_calls.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "base/codec.hpp"
#include "support/temp_dir.hpp"

namespace tolvaranix::ollama {
namespace {

using nlohmann::json;

// One entry without a function, or without a string as name, voids the whole list, even after a
// good entry. Arguments are treated more leniently: an object is taken as it is and a string is
// parsed as JSON, while unreadable text, a missing value or a bare number becomes an empty object.
// So the string "3" gives 3, but the number 7 gives {}.
TEST(ToolCalls, ParseTable) {
    struct Case {
        const char* message;
        // nullopt also stands for an empty tool_calls list; no row expects a vector without
        // elements.
        std::optional<std::vector<ToolCall>> expected;
    };
    const Case cases[] = {
        {R"({"tool_calls":[{"function":{"name":"lire","arguments":"{\"path\":\"a.txt\"}"}}]})",
         std::vector<ToolCall>{{"lire", json{{"path", "a.txt"}}}}},
        {R"({"tool_calls":[{"function":{"name":"lire","arguments":"{pas du json"}}]})",
         std::vector<ToolCall>{{"lire", json::object()}}},
        {R"({"tool_calls":[{"function":{"name":"a","arguments":{"x":1}}},{"function":{"name":"b","arguments":"[1,2]"}},
            {"function":{"name":"c"}},{"function":{"name":"d","arguments":7}},{"function":{"name":"e","arguments":"3"}}]})",
         std::vector<ToolCall>{{"a", json{{"x", 1}}},
                               {"b", json::array({1, 2})},
                               {"c", json::object()},
                               {"d", json::object()},
                               {"e", json(3)}}},
        {R"({"tool_calls":[{"function":{"name":"a","arguments":{}}},{"function":{"arguments":{}}}]})", std::nullopt},
        {R"({"tool_calls":[{"function":{"name":"a"}},{"id":"x"}]})", std::nullopt},
        {R"({"tool_calls":[{"function":{"name":5}}]})", std::nullopt},
        {R"({"tool_calls":[]})", std::nullopt},
        {R"({"tool_calls":{}})", std::nullopt},
        {R"({"content":"rien"})", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(parse_tool_calls(json::parse(c.message)), c.expected);
    }
}

class ImagesTest : public ::testing::Test {
protected:
    // The stream is a temporary, closed at the end of its statement, so the file is complete
    // before its path is returned.
    std::string file(const std::string& name, const std::string& bytes) {
        const auto p = tmp.path() / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p.string();
    }
    ImageReadPolicy policy() const {
        // root is captured by value, so the opener does not refer back to the fixture.
        return {.max_bytes = 16, .open = [root = tmp.path()](const std::string& p) -> Result<base::UniqueFd> {
                    // The added slash matters: without it a sibling folder whose name merely
                    // begins with the root's would pass too.
                    if (!p.starts_with(root.string() + "/")) return fail("accès refusé");
                    base::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
                    if (fd.get() < 0) return fail(std::string(std::strerror(errno)));
                    // Ownership of the descriptor moves to the caller inside the Result.
                    return fd;
                }};
    }
    testing::TempDir tmp;
};

// The user message is not the last one, so the search has to go back past the assistant's. Its
// text becomes the first part, the images follow in the order of the paths, and its name key is
// dropped.
TEST_F(ImagesTest, LastUserMessageBecomesParts) {
    const auto png = file("photo.PNG", "\x89PNG");
    const auto jpg = file("a.webp", "abc");
    const auto bare = file("noext", "");
    std::vector<json> messages = {
        json{{"role", "system"}, {"content", "sys"}},
        json{{"role", "user"}, {"content", "Que vois-tu ?"}, {"name", "moi"}},
        json{{"role", "assistant"}, {"content", "…"}},
    };
    // Copied beforehand, because the list is changed in place.
    const auto before_others = std::vector<json>{messages[0], messages[2]};
    ASSERT_TRUE(attach_images_to_messages(messages, {png, jpg, bare}, policy()).has_value());
    EXPECT_EQ(messages[0], before_others[0]);
    EXPECT_EQ(messages[2], before_others[1]);
    // The media type follows the extension, whatever its case: .PNG gives image/png, while .webp
    // and a missing extension give image/jpeg. An empty file is still attached, with nothing after
    // the comma.
    const json expected = {
        {"role", "user"},
        {"content",
         {{{"type", "text"}, {"text", "Que vois-tu ?"}},
          {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64," + base::base64_encode("\x89PNG")}}}},
          {{"type", "image_url"}, {"image_url", {{"url", "data:image/jpeg;base64,YWJj"}}}},
          {{"type", "image_url"}, {"image_url", {{"url", "data:image/jpeg;base64,"}}}}}}};
    EXPECT_EQ(messages[1], expected);
}

// Two of the rows put a good image before the bad one, so a message changed image by image would
// show up in the comparison.
TEST_F(ImagesTest, NothingChangesOnFailure) {
    const auto ok = file("a.jpg", "abc");
    // One byte over the policy's limit of 16.
    const auto big = file("big.png", std::string(17, 'x'));
    const std::vector<json> original = {json{{"role", "user"}, {"content", "q"}}};
    struct Case {
        std::vector<std::string> paths;
        // Only the beginning is compared, since the absent file's message goes on with the
        // system's own error text.
        std::string starts;
    };
    const Case cases[] = {
        {{ok, (tmp.path() / "absent.png").string()}, "Image introuvable (" + (tmp.path() / "absent.png").string() + ") : "},
        {{big}, "Image trop volumineuse (" + big + ")"},
        {{ok, "/etc/hostname"}, "Image introuvable (/etc/hostname) : accès refusé"},
    };
    for (const auto& c : cases) {
        auto messages = original;
        auto status = attach_images_to_messages(messages, c.paths, policy());
        ASSERT_FALSE(status.has_value());
        EXPECT_TRUE(status.error().starts_with(c.starts)) << status.error();
        EXPECT_EQ(messages, original);
    }
    // No paths, or no user message: nothing to do.
    std::vector<json> assistant_only = {json{{"role", "assistant"}, {"content", "x"}}};
    EXPECT_TRUE(attach_images_to_messages(assistant_only, {ok}, policy()).has_value());
    EXPECT_EQ(assistant_only[0]["content"], "x");
    auto messages = original;
    EXPECT_TRUE(attach_images_to_messages(messages, {}, policy()).has_value());
    EXPECT_EQ(messages, original);
}

// The bytes are those of the descriptor the opener hands over, never read
// again by the path; an opener that gives a folder gets nothing attached.
TEST_F(ImagesTest, TheOpenersDescriptorIsWhatIsRead) {
    const auto named = file("nom.png", "nom");
    const auto opened = file("ouvert.png", "ouvert");
    const auto folder = (tmp.path() / "dossier").string();
    std::filesystem::create_directory(folder);
    const std::vector<json> original = {json{{"role", "user"}, {"content", "q"}}};
    ImageReadPolicy policy{.max_bytes = 16, .open = [&](const std::string& p) -> Result<base::UniqueFd> {
                               // Paths other than the named one get the folder. Opening a folder
                               // read-only succeeds, so the refusal has to come after the opener
                               // has returned.
                               const std::string& target = p == named ? opened : folder;
                               return base::UniqueFd(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
                           }};
    auto messages = original;
    ASSERT_TRUE(attach_images_to_messages(messages, {named}, policy).has_value());
    EXPECT_EQ(messages[0]["content"][1]["image_url"]["url"], "data:image/png;base64," + base::base64_encode("ouvert"));

    messages = original;
    // The error must name the path that was asked for, not the folder that was opened in its
    // place.
    auto status = attach_images_to_messages(messages, {folder + ".png"}, policy);
    ASSERT_FALSE(status.has_value());
    EXPECT_TRUE(status.error().starts_with("Image introuvable (" + folder + ".png) : ")) << status.error();
    EXPECT_EQ(messages, original);

    messages = original;
    // Without an opener the call must end in an error, not fall back to opening the path itself.
    EXPECT_FALSE(attach_images_to_messages(messages, {named}, ImageReadPolicy{}).has_value()) << "no opener, no image";
}

}  // namespace
}  // namespace tolvaranix::ollama
