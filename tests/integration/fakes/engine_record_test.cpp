// The stand-in engine's record of its invocations (KAVRO_FAKE_ENGINE_RECORD) while stand-ins are
// killed at any instant, as a quit kills the engines it started, read as the tests read it.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/process.h"
#include "support/fakes.h"
#include "support/json_reads.h"

using kavro::testing::json_at;

using namespace kavro;
using namespace kavro::fakes;

// Stand-ins stopped while they may be writing down a document of many pages: first one whose write
// the file size limit cuts short a page and a bit in, then runs killed each a little later in their
// life than the one before, so that the kills fall all over it. A check run to its end follows
// each. Every record read is whole, and none of the checks is lost, whatever was cut before it.
TEST(StandInRecord, ARecordCutShortLosesNoOtherRecord) {
    ScratchDir dir("record-cuts");
    const fs::path config = dir / "config.json";
    const std::string document = dump_compact(Json{{"padding", std::string(std::size_t{1} << 20, 'k')}});
    write_file(config, document);
    const fs::path record = dir / "record";
    const Environment env = {{"KAVRO_FAKE_ENGINE_RECORD", record.string()},
                             {"KAVRO_FAKE_ENGINE_CHECK_FAIL", "1"}};
    auto start = [&](std::vector<std::string> command) {
        SpawnOptions o;
        o.program = command.front();
        o.args.assign(command.begin() + 1, command.end());
        o.env = env;
        auto run = ChildProcess::spawn(o);
        EXPECT_TRUE(run) << run.message();
        return run;
    };
    auto check = [&] {
        const auto begun = std::chrono::steady_clock::now();
        auto checked = engine_check(config, env);
        EXPECT_TRUE(checked) << checked.message();
        return std::chrono::steady_clock::now() - begun;
    };

    // The shell counts the limit in blocks of 512 bytes: 9 stop the write 4608 bytes in, past a page.
    if (auto cut = start({"/bin/sh", "-c", "ulimit -f 9 && exec \"$0\" \"$@\"", engine_path().string(), "run",
                          "-c", config.string()}))
        cut->wait();
    auto lifetime = check();
    constexpr int kKills = 30;
    for (int k = 0; k < kKills; ++k) {
        auto run = start({engine_path().string(), "run", "-c", config.string()});
        ASSERT_TRUE(run);
        std::this_thread::sleep_for(lifetime * (2 * k + 1) / (2 * kKills));
        run->kill();
        lifetime = check();
    }

    int checks = 0;
    for (const Json& r : engine_records(record)) {
        EXPECT_TRUE(json_at(r, {"config"}) == document)
            << "the record of " << json_at(r, {"args"}) << " is cut";
        if (json_at(r, {"args", 0}) == "check") ++checks;
    }
    EXPECT_EQ(checks, kKills + 1);
}
