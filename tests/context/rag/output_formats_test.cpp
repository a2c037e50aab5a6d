/*
 * Pins the system message that describes the output formats, and the place where it is put into a
 * conversation. The block goes after the leading system messages, unless a system message already
 * carries its title. Each case runs the insertion twice on the same list, since a repeated call
 * must change nothing.
 */
#include "context/rag/output_formats.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdio>

namespace tolvaranix::rag {
namespace {

using nlohmann::json;

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    std::string hex;
    // Two hex digits and the terminating NUL.
    char buf[3];
    for (unsigned char b : digest) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        hex += buf;
    }
    return hex;
}

json sys(const std::string& c) { return {{"role", "system"}, {"content", c}}; }
json user(const std::string& c) { return {{"role", "user"}, {"content", c}}; }

TEST(OutputFormats, BlockBytes) {
    const json message = output_formats_system_message();
    ASSERT_EQ(message.size(), 2u);
    EXPECT_EQ(message.at("role"), "system");
    const std::string b = message.at("content").get<std::string>();
    // Size and digest together fix every byte of the text, so any edit to the block, even of a
    // space, has to update both.
    EXPECT_EQ(b.size(), 2726u);
    EXPECT_EQ(sha256_hex(b), "4ec732f6637c449b7a7c2b166cda1dd9e1af6e6bac25554ecba23c4e5933d4f3");
    EXPECT_TRUE(b.starts_with("## Formats de sortie Tolvaranix\n"));
}

TEST(OutputFormats, InsertedOnceAfterTheLeadingSystemMessages) {
    const json block = output_formats_system_message();
    struct Case {
        const char* what;
        std::vector<json> in;
        std::vector<json> out;
    };
    // Covers two separate questions: where the system prefix ends, and whether the title is
    // already there. In the last case the message belongs to the prefix by its role, but its array
    // content is not searched.
    const std::vector<Case> cases = {
        {"empty list", {}, {block}},
        {"after the system prefix", {sys("A"), user("B")}, {sys("A"), block, user("B")}},
        {"a later system message is not the prefix", {user("B"), sys("A")}, {block, user("B"), sys("A")}},
        {"a marker anywhere in a system message", {user("B"), sys("x Formats de sortie Tolvaranix y")},
         {user("B"), sys("x Formats de sortie Tolvaranix y")}},
        {"a user message with the marker does not count", {user("Formats de sortie Tolvaranix")},
         {block, user("Formats de sortie Tolvaranix")}},
        {"a role that is not a text stops the prefix", {json{{"role", 1}}, sys("A")},
         {block, json{{"role", 1}}, sys("A")}},
        {"content that is not a text never carries it",
         {json{{"role", "system"}, {"content", json::array({"Formats de sortie Tolvaranix"})}}},
         {json{{"role", "system"}, {"content", json::array({"Formats de sortie Tolvaranix"})}}, block}},
    };
    for (const auto& c : cases) {
        auto messages = c.in;
        ensure_output_formats_prompt(messages);
        EXPECT_EQ(messages, c.out) << c.what;
        // The block contains the title it is recognised by; that is what stops a second copy.
        ensure_output_formats_prompt(messages);
        EXPECT_EQ(messages, c.out) << c.what << " (twice)";
    }
}

}  // namespace
}  // namespace tolvaranix::rag
