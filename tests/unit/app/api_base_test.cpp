#include "core/api_base.h"

#include <gtest/gtest.h>

#include "app_fixture.h"

using namespace kavro;
using namespace kavro::testing;

TEST(ApiBaseUrl, ConfigurationRows) {
    const std::string built_in = "https://api.dorvane.com/tiko-api";
    const std::pair<std::optional<std::string>, std::string> rows[] = {
        {std::nullopt, built_in},
        {R"({"apiBaseUrl": "https://accounts.example/api//"})", "https://accounts.example/api"},
        {R"({"apiBaseUrl": "HTTPS://Accounts.Example/"})", "HTTPS://Accounts.Example"},
        {R"({"apiBaseUrl": ""})", ""},
        {R"({"apiBaseUrl": 42})", built_in},
        {R"({"other": "https://x.example"})", built_in},
        {R"(["https://x.example"])", built_in},
        {"not json", built_in},
        {"\xEF\xBB\xBF{\"apiBaseUrl\": \"https://accounts.example\"}", built_in},
        // The session token never travels in the clear, except to this machine.
        {R"({"apiBaseUrl": "http://accounts.example/api"})", built_in},
        {R"({"apiBaseUrl": "http://127.0.0.1.accounts.example/"})", built_in},
        {R"({"apiBaseUrl": "ftp://accounts.example/"})", built_in},
        {R"({"apiBaseUrl": "accounts.example"})", built_in},
        {R"({"apiBaseUrl": "http://127.0.0.1:4310/"})", "http://127.0.0.1:4310"},
        {R"({"apiBaseUrl": "http://localhost:8080/api/"})", "http://localhost:8080/api"},
        {R"({"apiBaseUrl": "http://[::1]:9/x/"})", "http://[::1]:9/x"},
    };
    for (const auto& [text, expected] : rows)
        EXPECT_EQ(api_base_url_from(text), expected) << text.value_or("(none)");
}

TEST(ApiBaseUrl, SessionTokenDestinations) {
    const std::pair<const char*, bool> rows[] = {
        {"https://accounts.example/tiko-api/api/client/nodes", true},
        {"http://127.0.0.1:4310/api", true},
        {"http://127.9.9.9/api", true},
        {"http://localhost/api", true},
        {"http://[::1]/api", true},
        {"http://accounts.example/api", false},
        {"http://localhost.accounts.example/api", false},
        {"ws://127.0.0.1/", false},
        {"", false},
        {"/api/relative", false},
    };
    for (auto [url, allowed] : rows) EXPECT_EQ(may_carry_session_token(url), allowed) << url;
}

class ApiBaseCommand : public AppFixture {
protected:
    ApiBaseCommand() : resource_env_("KAVRO_RESOURCE_DIR", resources_.path.string()) {}
    TempDir resources_{"res"};
    ScopedEnv resource_env_;
};

TEST_F(ApiBaseCommand, ReadsTheInstalledConfiguration) {
    EXPECT_EQ(*call("get_api_base_url"), Json("https://api.dorvane.com/tiko-api"));
    write_file(resources_.path / "app-config.json", R"({"apiBaseUrl": "http://127.0.0.1:5000//"})");
    EXPECT_EQ(*call("get_api_base_url"), Json("http://127.0.0.1:5000"));
    EXPECT_EQ(api_base_url(nullptr),
              api_base_url_from(std::nullopt));  // without an application: beside the executable only
}
