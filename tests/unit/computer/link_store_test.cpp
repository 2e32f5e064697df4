/*
 * Exercises the JSON store of computer links on real files in a temporary folder: its layout and
 * permissions, what is salvaged from damaged contents, what a failed or needless write does, and
 * whether concurrent changes survive. Tests write through modify_json, mostly by way of save, or
 * put raw text in place with write_file, and then compare read_json's links or the file's bytes.
 * The fixture only computes the store's path, so neither the store nor its folder exists until a
 * test writes something. Tests of damage and failure capture stderr, because that is where the
 * store reports them.
 */
#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "computer/link_store.h"
#include "support/files.h"
#include "support/temporary_folder.h"

namespace quenderly::computer {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Beta stands before alpha and codex before claude-code, so a file that comes out ordered by key
// can't owe that order to this list.
Links golden_links()
{
    return {
        { "https://web.beta.example.com:8443/", { "c-2", "off", false, {}, false } },
        { "https://web.alpha.example.com/", { "c-1", "anywhere", true, { { "codex", false }, { "claude-code", true } }, true } },
    };
}

bool save(fs::path const& path, Links const& links)
{
    // Replaces whatever is stored and claims a change, so the file is written even if the links
    // are the same. The result is true even when the write fails, as ReportsAFailedSaveAndGoesOn
    // shows, so a test must read the file to know what was saved.
    return modify_json(path, [&](Links& stored) {
        stored = links;
        return true;
    });
}

std::set<std::string> names_in(fs::path const& folder)
{
    // A set makes the comparison independent of the order in which the folder is iterated. The
    // folder must exist, since directory_iterator throws otherwise.
    std::set<std::string> names;
    for (auto const& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

::mode_t mode_of(fs::path const& path)
{
    // Zeroed, so that a stat that fails and leaves it alone gives mode 0, which matches none of
    // the expected modes.
    struct stat status { };
    ::stat(path.c_str(), &status);
    // Drops the file type bits: a regular file's 0100600 becomes 0600.
    return status.st_mode & 07777;
}

class LinkStore : public ::testing::Test {
protected:
    // The order of declaration matters here: each path is built from the member above it.
    testing::TemporaryFolder m_folder;
    fs::path m_config = m_folder.path() / "config" / "com.example.quenderly";
    fs::path m_path = m_config / std::string(store_name);
};

TEST_F(LinkStore, SavesInTheFileLayout)
{
    ::mode_t const old_mask = ::umask(0);
    // With a mask of 0 the system takes no permission bits away, so the modes checked below are
    // the ones the store itself asks for. The mask belongs to the whole process and is put back
    // before any expectation runs.
    bool const saved = save(m_path, golden_links());
    ::umask(old_mask);

    EXPECT_TRUE(saved);
    EXPECT_EQ(read_file(m_path), read_file(fs::path(QUENDERLY_SOURCE_DIR) / "tests/unit/computer/computers.golden.json"));
    EXPECT_EQ(read_json(m_path), golden_links());
    // Private to the user even with an open file-creation mask; nothing else left beside it.
    EXPECT_EQ(mode_of(m_path), 0600u);
    EXPECT_EQ(mode_of(m_config), 0700u);
    EXPECT_EQ(mode_of(m_config.parent_path()), 0700u);
    EXPECT_EQ(names_in(m_config), std::set<std::string> { "computers.json" });

    // Saving no links leaves a file with an empty object, not an empty file, which would count as
    // unreadable on the next read.
    EXPECT_TRUE(save(m_path, {}));
    EXPECT_EQ(read_file(m_path), "{}");
}

TEST_F(LinkStore, ReadsEachLinkOnItsOwn)
{
    // One member without the enclosing braces, so that the cases can splice it in beside a bad
    // one.
    std::string const good = R"("https://web.good.example.com/": {"computer_id": "g", "access": "local", "terminal_sessions": false})";
    Links const good_only { { "https://web.good.example.com/", { "g", "local", false, {}, false } } };
    struct Case {
        std::string name;
        // No value means that there is no file at all, which is fine; "" is an existing empty
        // file, which counts as unreadable.
        std::optional<std::string> contents;
        Links links;
        bool unreadable;
    };
    // A link may lack connected and all_listed, and members it doesn't know are ignored. A lacking
    // access, a wrong type or a repeated key costs that whole link but not its neighbour. No
    // duplicate wins: with access given as "anywhere" and then "off", the link is dropped rather
    // than read as either.
    Case const cases[] {
        { "missing", std::nullopt, {}, false },
        { "empty", "", {}, true },
        { "not JSON", "{\"a\": ", {}, true },
        { "not an object", "[]", {}, true },
        { "a whole link",
            R"({"https://web.good.example.com/": {"computer_id": "g", "access": "anywhere", "terminal_sessions": true, "connected": {"pi": false, "codex": true}, "all_listed": true}})",
            { { "https://web.good.example.com/", { "g", "anywhere", true, { { "codex", true }, { "pi", false } }, true } } }, false },
        { "an old link without connected and all_listed", "{" + good + "}", good_only, false },
        { "other members are ignored", R"({"https://web.good.example.com/": {"computer_id": "g", "access": "local", "terminal_sessions": false, "new": [1]}})",
            good_only, false },
        { "a link that lacks access", "{" + good + R"(, "https://web.bad.example.com/": {"computer_id": "b", "terminal_sessions": false}})",
            good_only, true },
        { "a link that is not an object", "{" + good + R"(, "https://web.bad.example.com/": "b"})", good_only, true },
        { "a member named twice",
            "{" + good + R"(, "https://web.bad.example.com/": {"computer_id": "b", "access": "anywhere", "access": "off", "terminal_sessions": false}})",
            good_only, true },
        { "an agent named twice",
            "{" + good + R"(, "https://web.bad.example.com/": {"computer_id": "b", "access": "off", "terminal_sessions": false, "connected": {"pi": true, "pi": false}}})",
            good_only, true },
        { "a Vantrel named twice",
            "{" + good + R"(, "https://web.bad.example.com/": {"computer_id": "b", "access": "off", "terminal_sessions": false}, "https://web.bad.example.com/": {"computer_id": "c", "access": "off", "terminal_sessions": false}})",
            good_only, true },
        { "terminal sessions of another type", "{" + good + R"(, "https://web.bad.example.com/": {"computer_id": "b", "access": "off", "terminal_sessions": 0}})",
            good_only, true },
        { "connected of another type", "{" + good + R"(, "https://web.bad.example.com/": {"computer_id": "b", "access": "off", "terminal_sessions": false, "connected": []}})",
            good_only, true },
        { "an agent that is no boolean", "{" + good + R"(, "https://web.bad.example.com/": {"computer_id": "b", "access": "off", "terminal_sessions": false, "connected": {"pi": 1}}})",
            good_only, true },
        { "all_listed of another type", "{" + good + R"(, "https://web.bad.example.com/": {"computer_id": "b", "access": "off", "terminal_sessions": false, "all_listed": null}})",
            good_only, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Also removes the copy kept by the case before, which would otherwise be found by a case
        // that expects none.
        fs::remove_all(m_config);
        if (c.contents)
            write_file(m_path, *c.contents);
        EXPECT_EQ(read_json(m_path), c.links);

        // Whatever could not be read is kept aside by the next save, with one line about it.
        ::testing::internal::CaptureStderr();
        save(m_path, read_json(m_path));
        auto const diagnostics = ::testing::internal::GetCapturedStderr();
        auto const kept = m_config / "computers.json.unreadable";
        if (c.unreadable) {
            EXPECT_EQ(diagnostics, "quenderly-shell: " + m_path.string() + " held something that isn't a link; kept it as " + kept.string() + "\n");
            // The copy holds the earlier contents byte for byte, including the link that could be
            // read.
            EXPECT_EQ(read_file(kept), *c.contents);
        } else {
            EXPECT_EQ(diagnostics, "");
            EXPECT_FALSE(fs::exists(kept));
        }
        EXPECT_EQ(read_json(m_path), c.links);
    }
}

TEST_F(LinkStore, KeepsTheUnreadableFileOnlyOnce)
{
    write_file(m_path, "not JSON");
    auto const kept = m_config / "computers.json.unreadable";
    ::testing::internal::CaptureStderr();
    // This save moves the bad file aside and writes a readable one, so the next save finds nothing
    // to keep and leaves the copy alone.
    save(m_path, golden_links());
    save(m_path, {});
    auto const diagnostics = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(diagnostics.begin(), diagnostics.end(), '\n'), 1);
    EXPECT_EQ(read_file(kept), "not JSON");
    EXPECT_EQ(read_file(m_path), "{}");
    EXPECT_EQ(names_in(m_config), (std::set<std::string> { "computers.json", "computers.json.unreadable" }));
}

TEST_F(LinkStore, ReportsAFailedSaveAndGoesOn)
{
    // The configuration folder is a file: nothing can be made inside it.
    write_file(m_config, "a file");
    ::testing::internal::CaptureStderr();
    // The result repeats the callback's claim of a change and says nothing about the write, which
    // fails here.
    bool const changed = save(m_path, golden_links());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "quenderly-shell: couldn't write " + m_path.string() + ": Not a directory\n");
    EXPECT_TRUE(changed);
    EXPECT_EQ(read_file(m_config), "a file");
}

TEST_F(LinkStore, WritesNothingWhenNothingChanged)
{
    // A callback that returns false stops the write before even the folder is made.
    EXPECT_FALSE(modify_json(m_path, [](Links&) { return false; }));
    EXPECT_FALSE(fs::exists(m_config));
}

TEST_F(LinkStore, ChangeJsonAppliesAnAllowedChoice)
{
    std::string const url = "https://web.alpha.example.com/";
    struct Case {
        std::string name;
        nlohmann::json change;
        bool changed;
        std::string access;
    };
    // The last case joins an acceptable access to a harness entry that is refused. A change is
    // applied whole or not at all, so access stays "local".
    Case const cases[] {
        { "wider access", { { "access", "anywhere" } }, true, "anywhere" },
        { "the same access", { { "access", "local" } }, false, "local" },
        { "an error", { { "access", "anywhere" }, { "harnesses", { { "qv", true } } } }, false, "local" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        save(m_path, { { url, { "c-1", "local", false, {}, false } } });
        auto const before = read_file(m_path);
        EXPECT_EQ(change_json(m_path, url, c.change), c.changed);
        EXPECT_EQ(read_json(m_path).at(url).access, c.access);
        if (!c.changed) {
            EXPECT_EQ(read_file(m_path), before);
        }
    }
    // A change for a URL without a link is refused and doesn't create one.
    EXPECT_FALSE(change_json(m_path, "https://web.other.example.com/", { { "access", "anywhere" } }));
    EXPECT_EQ(read_json(m_path).size(), 1u);
}

// Writers on many threads each add links; a reader alongside must only ever see whole files,
// and in the end every link is there.
TEST_F(LinkStore, OverlappingChangesKeepEachOther)
{
    constexpr int writers = 6;
    constexpr int links_each = 15;
    std::atomic<bool> writing { true };
    std::atomic<std::size_t> fewest_seen_after_growth { 0 };
    std::thread reader([&] {
        std::size_t seen = 0;
        while (writing) {
            auto const now = read_json(m_path).size();
            // Links are only added here, so a count below the highest one seen means that the
            // reader met an incomplete file. Storing now + 1 keeps a fall to no links, stored as
            // 1, apart from 0, which means that no fall was seen.
            if (now < seen)
                fewest_seen_after_growth = now + 1;
            seen = std::max(seen, now);
        }
    });
    {
        // Destroying the jthreads joins them, so the end of this block waits for all writers
        // before the reader is stopped.
        std::vector<std::jthread> threads;
        for (int writer = 0; writer < writers; ++writer) {
            threads.emplace_back([&, writer] {
                for (int n = 0; n < links_each; ++n) {
                    // The link is added to the links handed to the callback. A read_json followed
                    // by a separate save could overwrite what another thread added in between.
                    modify_json(m_path, [&](Links& links) {
                        auto const url = "https://web.w" + std::to_string(writer) + "-" + std::to_string(n) + ".example.com/";
                        links[url] = { std::to_string(n), "local", false, { { "pi", true } }, true };
                        return true;
                    });
                }
            });
        }
    }
    writing = false;
    reader.join();
    EXPECT_EQ(fewest_seen_after_growth, 0u) << "a reader saw links disappear";
    EXPECT_EQ(read_json(m_path).size(), static_cast<std::size_t>(writers * links_each));
    EXPECT_EQ(names_in(m_config), std::set<std::string> { "computers.json" });
}

} // namespace
} // namespace quenderly::computer
