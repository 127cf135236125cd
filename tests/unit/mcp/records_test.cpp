// The MCP records as "mcp-config.json" holds them: the exact file text, the strict reader's
// refusals (any one of which makes the whole file fall back to defaults), the JSON values' key
// order, and the permissions argument of the agent commands.
#include <gtest/gtest.h>

#include "agents/agent_records.h"
#include "agents/confirmation_records.h"
#include "agents/mcp_store.h"
#include "support/json_reads.h"

using kavro::testing::json_at;

using namespace kavro;

namespace {

// revokedAt is left unset, so the golden text must show it as null. Neighbouring permission flags
// differ, so mixing up two neighbours changes the record and fails the comparison.
McpAgent sample_agent() {
    McpAgent a;
    a.id = "agent_0123456789";
    a.name = "构建助手";
    a.clientType = "claude-code";
    a.tokenHash = std::string(64, 'a');
    a.tokenPreview = "kavro_mcp_abcd...";
    a.scopes = {"read", "modify"};
    a.permissions = {true, false, true, false, true};
    a.createdAt = 1700000000;
    a.lastUsedAt = 1700000100;
    return a;
}

// planId, nodeId and resolvedAt stay unset and are expected as null in the file. The request
// expires 600 seconds after its creation: 1700000800 - 1700000200.
PendingConfirmation sample_confirmation() {
    PendingConfirmation c;
    c.confirmationId = "confirm_disc_1700000200";
    c.agentId = "agent_0123456789";
    c.agentName = "构建助手";
    c.action = "disconnect_vpn";
    c.summary = "Agent '构建助手' 请求断开当前正在运行的 VPN 隧道连接";
    c.status = "pending";
    c.createdAt = 1700000200;
    c.expiresAt = 1700000800;
    return c;
}

// The values are given by position, so they follow the order of the entry's fields; the closing 7
// is the policyVersion.
AuditLogEntry sample_entry() {
    return AuditLogEntry{"audit_1700000300_1",    1700000300, "user", "remove_custom_rule", "ok",
                         "移除自定义分流规则 r1", 7};
}

// The settings file around one record list member, the others empty.
std::string file_with(std::string_view member, std::string_view element) {
    // The element is pasted in as raw JSON text, so a string element must bring its own quotes. A
    // name that matches none of the three lists leaves them all empty, which makes file_with("",
    // "") the smallest complete file in object form.
    std::string lists;
    for (std::string_view name : {"agents", "pendingConfirmations", "auditLog"})
        lists += ",\"" + std::string(name) + "\":[" + (name == member ? std::string(element) : "") + "]";
    return "{\"enabled\":true,\"port\":38410" + lists + "}";
}

// This text has no closing brace; agent() appends further members and then closes it. Only the
// optional lastUsedAt and revokedAt are left out, so closed as it stands it is a record the reader
// accepts.
constexpr std::string_view kAgent =
    R"({"id":"agent_1","name":"n","clientType":"codex","tokenHash":"h","tokenPreview":"p","scopes":["read"],)"
    R"("permissions":{"allowConnect":true,"allowSwitchNode":false,"allowAddProxyRules":true,)"
    R"("allowAddDirectRules":false,"allowDisconnect":true},"createdAt":5)";
// Also left open, for confirmation(). The optional planId, nodeId and resolvedAt are missing.
constexpr std::string_view kConfirmation =
    R"({"confirmationId":"c","agentId":"a","agentName":"n","action":"disconnect_vpn","summary":"s",)"
    R"("status":"pending","createdAt":1,"expiresAt":601)";
// Left open for entry(); the one member missing is the optional policyVersion.
constexpr std::string_view kEntry =
    R"({"id":"audit_1_1","timestamp":1,"actor":"user","tool":"t","status":"ok","summary":"s")";

// The added text must be empty or begin with a comma. Naming a key that is already there, such as
// ,"name":"again", produces a duplicate key, which the table uses as a refusal case.
std::string agent(std::string_view more) {
    return std::string(kAgent) + std::string(more) + "}";
}
std::string confirmation(std::string_view more) {
    return std::string(kConfirmation) + std::string(more) + "}";
}
std::string entry(std::string_view more) {
    return std::string(kEntry) + std::string(more) + "}";
}

}  // namespace

// record_json writes members in the file's own order, "enabled" first and "auditLog" last, unlike
// to_json, whose keys are sorted. Unset optional values are written as null rather than left out.
TEST(McpSettingsFile, GoldenText) {
    McpSettings defaults;
    EXPECT_EQ(
        dump_pretty(record_json(defaults)),
        "{\n  \"enabled\": false,\n  \"port\": 38410,\n  \"agents\": [],\n  \"pendingConfirmations\": [],\n"
        "  \"auditLog\": []\n}");

    McpSettings s;
    s.enabled = true;
    s.port = 40000;
    s.agents = {sample_agent()};
    s.pendingConfirmations = {sample_confirmation()};
    s.auditLog = {sample_entry()};
    const std::string expected = R"({
  "enabled": true,
  "port": 40000,
  "agents": [
    {
      "id": "agent_0123456789",
      "name": "构建助手",
      "clientType": "claude-code",
      "tokenHash": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "tokenPreview": "kavro_mcp_abcd...",
      "scopes": [
        "read",
        "modify"
      ],
      "permissions": {
        "allowConnect": true,
        "allowSwitchNode": false,
        "allowAddProxyRules": true,
        "allowAddDirectRules": false,
        "allowDisconnect": true
      },
      "createdAt": 1700000000,
      "lastUsedAt": 1700000100,
      "revokedAt": null
    }
  ],
  "pendingConfirmations": [
    {
      "confirmationId": "confirm_disc_1700000200",
      "agentId": "agent_0123456789",
      "agentName": "构建助手",
      "action": "disconnect_vpn",
      "summary": "Agent '构建助手' 请求断开当前正在运行的 VPN 隧道连接",
      "planId": null,
      "nodeId": null,
      "status": "pending",
      "createdAt": 1700000200,
      "expiresAt": 1700000800,
      "resolvedAt": null
    }
  ],
  "auditLog": [
    {
      "id": "audit_1700000300_1",
      "timestamp": 1700000300,
      "actor": "user",
      "tool": "remove_custom_rule",
      "status": "ok",
      "summary": "移除自定义分流规则 r1",
      "policyVersion": 7
    }
  ]
})";
    EXPECT_EQ(dump_pretty(record_json(s)), expected);
    // Reading the golden text must give back an equal record, so writer and reader are held to the
    // same format. A field added to only one of them shows up here.
    auto back = parse_mcp_settings(expected);
    ASSERT_TRUE(back) << back.message();
    EXPECT_EQ(*back, s);
}

// The reader takes each record either as an object or as an array of its fields in file order.
// Unknown keys in objects are skipped and key names are case-sensitive, so "Enabled" beside
// "enabled" is no duplicate. One bad element in a list refuses the whole file, not just that
// element.
TEST(McpSettingsFile, ReaderTable) {
    struct Case {
        std::string text;
        bool reads;
    };
    // These are the first eight of an agent's ten fields in array form, without brackets. The two
    // optional times must still be given as null: with both the array has ten elements and reads,
    // with one it has nine and is refused. In object form the same two may be left out.
    const std::string agent_fields =
        R"("agent_1","n","codex","h","p",["read"],[true,false,true,false,true],5)";
    // Numbers must be written as integers within range. The port goes up to 65535, so 70000, -1
    // and 1.0 are refused. createdAt is an unsigned 64-bit value: 18446744073709551615 is the
    // largest that reads, one more overflows, and 1e9 is refused although its value is whole. The
    // array forms have fixed lengths too: 5 for the settings, 11 for a confirmation and 7 for an
    // audit entry.
    const Case cases[] = {
        {file_with("", ""), true},
        {R"({"enabled":false,"port":0,"agents":[],"pendingConfirmations":[],"auditLog":[]} )"
         "\n",
         true},
        {R"([false,65535,[],[],[]])", true},
        {R"([false,65535,[],[]])", false},
        {R"({"enabled":false,"port":38410,"agents":[],"pendingConfirmations":[]})",
         false},  // auditLog missing
        {R"({"enabled":false,"port":70000,"agents":[],"pendingConfirmations":[],"auditLog":[]})", false},
        {R"({"enabled":false,"port":-1,"agents":[],"pendingConfirmations":[],"auditLog":[]})", false},
        {R"({"enabled":false,"port":1.0,"agents":[],"pendingConfirmations":[],"auditLog":[]})", false},
        {R"({"enabled":0,"port":1,"agents":[],"pendingConfirmations":[],"auditLog":[]})", false},
        {R"({"enabled":false,"enabled":false,"port":1,"agents":[],"pendingConfirmations":[],"auditLog":[]})",
         false},
        {R"({"Enabled":true,"enabled":false,"port":1,"agents":[],"pendingConfirmations":[],"auditLog":[]})",
         true},
        {file_with("", "") + "x", false},
        {"\xff" + file_with("", ""), false},
        {"", false},
        // agents
        {file_with("agents", agent("")), true},
        {file_with("agents", agent(R"(,"lastUsedAt":null,"revokedAt":9,"extra":{"a":[1.5]})")), true},
        {file_with("agents", agent(R"(,"name":"again")")), false},
        {file_with("agents", "[" + agent_fields + ",null,null]"), true},
        {file_with("agents", "[" + agent_fields + ",null]"), false},
        {file_with(
             "agents",
             R"({"id":"a","name":"n","clientType":"c","tokenHash":"h","tokenPreview":"p","scopes":[],"createdAt":1})"),
         false},  // no permissions
        {file_with(
             "agents",
             R"({"id":"a","name":"n","clientType":"c","tokenHash":"h","tokenPreview":"p","scopes":[],"permissions":null,"createdAt":1})"),
         false},
        {file_with(
             "agents",
             R"({"id":"a","name":"n","clientType":"c","tokenHash":"h","tokenPreview":"p","scopes":[],"permissions":{"allowConnect":true,"allowSwitchNode":true,"allowAddProxyRules":true,"allowAddDirectRules":true},"createdAt":1})"),
         false},  // allowDisconnect missing
        {file_with(
             "agents",
             R"({"id":"a","name":"n","clientType":"c","tokenHash":"h","tokenPreview":"p","scopes":[],"permissions":[true,true,true,true,1],"createdAt":1})"),
         false},
        {file_with(
             "agents",
             R"({"id":"a","name":"n","clientType":"c","tokenHash":"h","tokenPreview":"p","scopes":[1],"permissions":[true,true,true,true,true],"createdAt":1})"),
         false},
        {file_with(
             "agents",
             R"({"id":"a","name":"n","clientType":"c","tokenHash":"h","tokenPreview":"p","scopes":[],"permissions":[true,true,true,true,true],"createdAt":18446744073709551615})"),
         true},
        {file_with(
             "agents",
             R"({"id":"a","name":"n","clientType":"c","tokenHash":"h","tokenPreview":"p","scopes":[],"permissions":[true,true,true,true,true],"createdAt":18446744073709551616})"),
         false},
        {file_with(
             "agents",
             R"({"id":"a","name":"n","clientType":"c","tokenHash":"h","tokenPreview":"p","scopes":[],"permissions":[true,true,true,true,true],"createdAt":-1})"),
         false},
        {file_with(
             "agents",
             R"({"id":"a","name":"n","clientType":"c","tokenHash":"h","tokenPreview":"p","scopes":[],"permissions":[true,true,true,true,true],"createdAt":1e9})"),
         false},
        {file_with(
             "agents",
             R"({"id":"a","name":"n","clientType":"c","tokenHash":"h","tokenPreview":"p","scopes":[],"permissions":[true,true,true,true,true],"createdAt":"5"})"),
         false},
        {file_with(
             "agents",
             R"({"id":null,"name":"n","clientType":"c","tokenHash":"h","tokenPreview":"p","scopes":[],"permissions":[true,true,true,true,true],"createdAt":5})"),
         false},
        {file_with("agents", "\"agent\""), false},
        // confirmations
        {file_with("pendingConfirmations", confirmation("")), true},
        {file_with("pendingConfirmations",
                   confirmation(R"(,"planId":"plan_x","nodeId":null,"resolvedAt":3)")),
         true},
        {file_with("pendingConfirmations", confirmation(R"(,"status":"approved")")), false},
        {file_with("pendingConfirmations",
                   R"(["c","a","n","apply_routing_rules","s","plan_1",null,"pending",1,601,null])"),
         true},
        {file_with("pendingConfirmations",
                   R"(["c","a","n","apply_routing_rules","s","plan_1",null,"pending",1,601])"),
         false},
        {file_with(
             "pendingConfirmations",
             R"({"confirmationId":"c","agentId":"a","agentName":"n","action":"x","status":"pending","createdAt":1,"expiresAt":2})"),
         false},  // no summary
        {file_with("pendingConfirmations", confirmation(R"(,"resolvedAt":1.5)")), false},
        // audit entries
        {file_with("auditLog", entry("")), true},
        {file_with("auditLog", entry(R"(,"policyVersion":null)")), true},
        {file_with("auditLog", R"({"id":"a","timestamp":1,"actor":"u","status":"ok","summary":"s"})"), false},
        {file_with("auditLog",
                   R"({"id":"a","timestamp":"1","actor":"u","tool":"t","status":"ok","summary":"s"})"),
         false},
        {file_with("auditLog", R"(["a",1,"u","t","ok","s",null])"), true},
        {file_with("auditLog", R"(["a",1,"u","t","ok","s"])"), false},
    };
    // The case's text is printed with the reader's message, because the table has no names to tell
    // a failing case by.
    for (const auto& c : cases) {
        auto r = parse_mcp_settings(c.text);
        EXPECT_EQ(r.has_value(), c.reads) << c.text << "\n" << r.message();
    }
}

// The array form and unknown keys are accepted on reading but not kept: writing the record again
// gives an object with the known fields only.
TEST(McpSettingsFile, ArrayFormsAndSkippedKeysComeBackAsObjects) {
    auto read = parse_mcp_settings(file_with(
        "agents", R"(["agent_1","n","codex","h","p",["read"],[true,false,true,false,true],5,null,null])"));
    ASSERT_TRUE(read) << read.message();
    // at(0) throws if the list came back empty, so a lost agent fails the test instead of reading
    // out of bounds.
    const McpAgent& a = read->agents.at(0);
    EXPECT_EQ(a.permissions, (AgentPermissions{true, false, true, false, true}));
    EXPECT_FALSE(a.lastUsedAt);
    const std::string written = dump_pretty(record_json(*read));
    EXPECT_NE(written.find("\"id\": \"agent_1\""), std::string::npos);
    EXPECT_NE(written.find("\"lastUsedAt\": null"), std::string::npos);

    // The extra key is no error, but the record has nowhere to hold it, so a file that is read and
    // saved again loses "note".
    auto extra = parse_mcp_settings(file_with("auditLog", entry(R"(,"note":{"x":1})")));
    ASSERT_TRUE(extra);
    EXPECT_EQ(dump_pretty(record_json(*extra)).find("note"), std::string::npos);
}

// to_json gives values with sorted keys, whatever order the fields have in the record or the file.
// Clients that see this JSON get "clientType" first, where the file starts an agent with "id".
TEST(McpRecords, JsonValuesHaveAscendingKeys) {
    auto keys = [](const Json& o) {
        std::vector<std::string> out;
        for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
        return out;
    };
    EXPECT_EQ(keys(to_json(sample_agent())),
              (std::vector<std::string>{"clientType", "createdAt", "id", "lastUsedAt", "name", "permissions",
                                        "revokedAt", "scopes", "tokenHash", "tokenPreview"}));
    EXPECT_EQ(keys(to_json(sample_agent().permissions)),
              (std::vector<std::string>{"allowAddDirectRules", "allowAddProxyRules", "allowConnect",
                                        "allowDisconnect", "allowSwitchNode"}));
    EXPECT_EQ(keys(to_json(sample_confirmation())),
              (std::vector<std::string>{"action", "agentId", "agentName", "confirmationId", "createdAt",
                                        "expiresAt", "nodeId", "planId", "resolvedAt", "status", "summary"}));
    EXPECT_EQ(
        keys(to_json(sample_entry())),
        (std::vector<std::string>{"actor", "id", "policyVersion", "status", "summary", "timestamp", "tool"}));
    // An unset time is present as null, so a consumer finds the key in either case.
    EXPECT_EQ(json_at(to_json(sample_agent()), {"revokedAt"}), nullptr);
}

// Besides what is accepted, this pins the exact error texts, including which of several mistakes
// is reported first.
TEST(AgentPermissionsArgument, Table) {
    struct Case {
        Json arguments;
        std::string error;  // empty: reads
    };
    // Errors about the value itself start with this prefix. When the "permissions" key is missing
    // altogether, the message is a different sentence without it.
    const std::string prefix = "invalid args `permissions` for command `update_mcp_agent`: ";
    const Json all = {{"allowConnect", true},
                      {"allowSwitchNode", false},
                      {"allowAddProxyRules", true},
                      {"allowAddDirectRules", false},
                      {"allowDisconnect", true}};
    // An unknown permission is ignored, even with a value that is not a boolean.
    Json extra = all;
    extra["allowEverything"] = "yes";
    // Two fields are missing, but the message names only allowSwitchNode, the earlier one in the
    // record's order.
    Json lacking = all;
    lacking.erase("allowSwitchNode");
    lacking.erase("allowDisconnect");
    // The integer 1 is not taken for true.
    Json integer = all;
    integer["allowConnect"] = 1;
    // In array form the elements are read in turn before the length is judged. {true, 2} is
    // therefore reported for its second element, not for being too short. With six elements the
    // first five read well and the length is reported; the sixth is not checked for its type, so
    // 2.5 there gives the same message as true.
    const Case cases[] = {
        {{{"permissions", all}}, ""},
        {{{"permissions", extra}}, ""},
        {{{"permissions", {true, false, true, false, true}}}, ""},
        {Json::object(), "command update_mcp_agent missing required key permissions"},
        {{{"permissions", nullptr}}, prefix + "invalid type: null, expected struct AgentPermissions"},
        {{{"permissions", "all"}}, prefix + "invalid type: string \"all\", expected struct AgentPermissions"},
        {{{"permissions", lacking}}, prefix + "missing field `allowSwitchNode`"},
        {{{"permissions", integer}}, prefix + "invalid type: integer `1`, expected a boolean"},
        {{{"permissions", {true, true, true, true}}},
         prefix + "invalid length 4, expected struct AgentPermissions with 5 elements"},
        {{{"permissions", {true, true, true, true, true, true}}},
         prefix + "invalid length 6, expected fewer elements in array"},
        {{{"permissions", {true, 2}}}, prefix + "invalid type: integer `2`, expected a boolean"},
        {{{"permissions", {true, true, true, true, true, 2.5}}},
         prefix + "invalid length 6, expected fewer elements in array"},
    };
    for (const auto& c : cases) {
        auto r = read_agent_permissions_argument("update_mcp_agent", c.arguments);
        // The cases that read must all give the same permissions, whether they came as an object,
        // an object with an extra key or an array.
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.arguments << ": " << r.message();
            EXPECT_EQ(*r, (AgentPermissions{true, false, true, false, true}));
        } else {
            EXPECT_EQ(r.message(), c.error) << c.arguments;
        }
    }
}

// Passed to the calls as the present time, so expiry is tested at exact seconds without waiting.
constexpr std::uint64_t kNow = 1700000000;

// Each agent may have 10 requests waiting for the user; one agent's requests never push another's
// out, and only records still waiting count.
TEST(PendingConfirmationList, EachAgentHasItsOwnLimit) {
    // By default a request is pending and has 600 seconds left, so it counts towards its agent's
    // limit at kNow.
    const auto request = [](std::string agent, int n, std::string status = "pending",
                            std::uint64_t expires = kNow + 600) {
        PendingConfirmation c;
        c.confirmationId = "confirm_" + agent + "_" + std::to_string(n);
        c.agentId = std::move(agent);
        c.status = std::move(status);
        c.createdAt = kNow;
        c.expiresAt = expires;
        return c;
    };
    std::vector<PendingConfirmation> list;
    // One request of the other agent is in the list from the start. It must neither use up b's
    // limit nor be lost when b fills its own.
    ASSERT_TRUE(file_pending_confirmation(list, request("a", 0), kNow));
    // Records of the other agent that no longer wait, or have run out of time, do not count.
    list.push_back(request("b", 100, "approved"));
    list.push_back(request("b", 101, "rejected"));
    list.push_back(request("b", 102, "consumed"));
    // The expiry time is exactly kNow, and that already counts as run out: a request waits only
    // while its expiry lies ahead.
    list.push_back(request("b", 103, "pending", kNow));
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(file_pending_confirmation(list, request("b", i), kNow)) << i;
    EXPECT_EQ(waiting_confirmations_of(list, "b", kNow), 10u);
    // One record of a, three of b that are already settled and ten waiting ones make 14. Settled
    // records stay in the list although they do not count; the pending one that had expired was
    // dropped while filing.
    EXPECT_EQ(list.size(), 14u);  // the expired record is gone
    // New requests go to the front, so the list runs from newest to oldest.
    EXPECT_EQ(list.front().confirmationId, "confirm_b_9");

    // Kept to show that a refusal changes nothing: the list must be equal afterwards, record by
    // record and in the same order.
    const std::vector<PendingConfirmation> full = list;
    auto refused = file_pending_confirmation(list, request("b", 10), kNow);
    ASSERT_FALSE(refused);
    // The message starts with a fixed code and states the limit, so raising the limit of 10
    // changes this text as well.
    EXPECT_EQ(refused.message(),
              "TOO_MANY_PENDING_CONFIRMATIONS: 当前 Agent 已有 10 "
              "个请求等待用户确认，请等待用户在客户端处理或请求过期后再试。");
    EXPECT_EQ(list, full);
    // The same call that was just refused for b succeeds for a, which has only one request
    // waiting.
    ASSERT_TRUE(file_pending_confirmation(list, request("a", 1), kNow));
    EXPECT_EQ(list.front().confirmationId, "confirm_a_1");
    EXPECT_EQ(waiting_confirmations_of(list, "a", kNow), 2u);

    // A waiting request of the agent that runs out makes room for a new one.
    list[1].expiresAt = kNow + 1;
    // The front is now confirm_a_1, so list[1] is confirm_b_9. At kNow + 1 it has just run out,
    // leaving b with nine waiting requests, and the new one becomes the tenth.
    EXPECT_TRUE(file_pending_confirmation(list, request("b", 11), kNow + 1));
}
