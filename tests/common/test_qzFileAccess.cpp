// Files from outside: reads take regular files within a limit and refuse a
// FIFO, a directory or a link without waiting; rewrites never reach the
// target of a link nor block on a FIFO.

#include "qzFileAccess.hpp"
#include "qzTestFiles.hpp"
#include "qzTestPipes.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>

namespace qzFileAccess_test {

namespace fs = std::filesystem;
using namespace qzFileAccess;
using qzTestFiles::cTempDir;
using qzTestFiles::slurp;
using qzTestFiles::spit;

// The refusal `f` throws, or none.
std::optional<cRefusedFileError> refusal_of(const std::function<void()>& f)
{
    // Only a refusal is turned into a value. Any other exception passes through and fails the
    // calling test, so an unexpected error is not mistaken for a refusal.
    try {
        f();
    } catch (const cRefusedFileError& e) {
        return e;
    }
    return std::nullopt;
}

// A file of `size` bytes that takes no room on disk.
fs::path sparse(const fs::path& p, std::uint64_t size)
{
    // The file has to exist first, because resize_file changes the length of an existing file and
    // does not create one.
    spit(p, "");
    fs::resize_file(p, size);
    return p;
}

TEST(qzFileAccess, ReadsTakeRegularFilesWithinTheLimitAndRefuseTheRestAtOnce)
{
    cTempDir dir;
    const fs::path d = dir.path();
    spit(d / "note.txt", "0123456789");
    fs::create_symlink(d / "note.txt", d / "link.txt");
    fs::create_directory(d / "folder");
    qzTestPipes::cFifo fifo(d / "pipe.txt");
    const std::uint64_t mib = 1024 * 1024;
    // One byte above the 2 MiB limit used below, 2097153 against 2097152, so the check is tested
    // right at its edge.
    sparse(d / "big.bin", 2 * mib + 1);

    EXPECT_EQ(read_whole(d / "note.txt", {.max_bytes = 10}), "0123456789") << "exactly the limit";
    EXPECT_EQ(read_whole(d / "link.txt", {.max_bytes = 10}), "0123456789") << "a link to a file is followed";
    EXPECT_EQ(open_for_reading(d / "big.bin").size, 2 * mib + 1) << "no limit: any size opens";

    struct cCase {
        fs::path file;
        cReadOptions options;
        eRefusal why;
        std::string said;  // part of the message
    };
    // The last row reads the same link under the same limit as the successful read above; only
    // follow_symlinks = false turns it into a refusal.
    const std::vector<cCase> refused{
        {d / "note.txt", {.max_bytes = 9}, eRefusal::too_large, "larger than 9 bytes"},
        {d / "big.bin", {.max_bytes = 2 * mib}, eRefusal::too_large, "larger than 2 MiB"},
        {fifo.path(), {.max_bytes = 10}, eRefusal::not_regular, "is not a regular file"},
        {d / "folder", {.max_bytes = 10}, eRefusal::not_regular, "is not a regular file"},
        {d / "gone.txt", {.max_bytes = 10}, eRefusal::cannot_open, "Cannot open the file"},
        {d / "link.txt", {.max_bytes = 10, .follow_symlinks = false}, eRefusal::is_link, "symbolic link"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.file.string());
        const auto e = refusal_of([&] { read_whole(c.file, c.options); });
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->why(), c.why);
        EXPECT_EQ(e->file(), c.file);
        EXPECT_NE(std::string(e->what()).find(c.file.string()), std::string::npos) << e->what();
        EXPECT_NE(std::string(e->what()).find(c.said), std::string::npos) << e->what();
        // The limit is compared only for size refusals; each of those rows sets max_bytes, so the
        // dereference is valid.
        if (c.why == eRefusal::too_large) {
            EXPECT_EQ(e->limit(), *c.options.max_bytes);
        }
    }
    EXPECT_FALSE(fifo.released()) << "the FIFO was waited on";

    // A larger unit appears only when the size is a whole multiple of it: 1000 MiB is no whole GiB
    // and stays in MiB, and 1 MiB plus one byte is given in bytes, so no text is rounded.
    EXPECT_EQ(size_text(1000ull * mib), "1000 MiB");
    EXPECT_EQ(size_text(1024 * mib), "1 GiB");
    EXPECT_EQ(size_text(64 * 1024), "64 KiB");
    EXPECT_EQ(size_text(mib + 1), "1048577 bytes");
}

TEST(qzFileAccess, RewritesNeverReachALinksTargetNorWaitOnAFifo)
{
    cTempDir dir;
    const fs::path d = dir.path();
    spit(d / "victim.txt", "keep me");
    fs::create_symlink(d / "victim.txt", d / "link.txt");
    // The target is never created here, so a nowhere.txt found after the loop could only come from
    // a rewrite that followed the link.
    fs::create_symlink(d / "nowhere.txt", d / "dangling.txt");
    fs::create_directory(d / "folder");
    qzTestPipes::cFifo fifo(d / "pipe.txt");

    struct cCase {
        fs::path file;
        eRefusal why;
    };
    // The dangling link must be refused as a link, not treated as a missing file, which a rewrite
    // would create.
    for (const auto& c : std::vector<cCase>{{d / "link.txt", eRefusal::is_link},
                                            {d / "dangling.txt", eRefusal::is_link},
                                            {fifo.path(), eRefusal::not_regular},
                                            {d / "folder", eRefusal::not_regular}}) {
        SCOPED_TRACE(c.file.string());
        const auto e = refusal_of([&] { rewrite_file(c.file, "overwritten"); });
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->why(), c.why);
        EXPECT_NE(std::string(e->what()).find(c.file.string()), std::string::npos) << e->what();
        // Opening alone already empties a file, so it has to refuse these paths by itself, before
        // any content is written.
        EXPECT_TRUE(refusal_of([&] { open_for_rewrite(c.file); }).has_value()) << "emptying is refused as well";
    }
    EXPECT_EQ(slurp(d / "victim.txt"), "keep me");
    // Replacing the link with a new regular file would also leave the victim intact, so the link
    // itself is checked too.
    EXPECT_TRUE(fs::is_symlink(d / "link.txt"));
    EXPECT_FALSE(fs::exists(d / "nowhere.txt")) << "no file is made at a dangling link's target";
    EXPECT_FALSE(fifo.released()) << "the FIFO was waited on";

    // A regular file is emptied and written; a missing one is made for the
    // user alone.
    spit(d / "old.txt", "a longer old content");
    // The new text is shorter than the old one, 3 bytes against 20; without emptying first, the
    // file would read "newonger old content".
    rewrite_file(d / "old.txt", "new");
    EXPECT_EQ(slurp(d / "old.txt"), "new");
    open_for_rewrite(d / "old.txt");
    EXPECT_EQ(fs::file_size(d / "old.txt"), 0u);
    rewrite_file(d / "fresh.txt", "made");
    EXPECT_EQ(slurp(d / "fresh.txt"), "made");
    struct stat st {};
    ASSERT_EQ(::stat((d / "fresh.txt").c_str(), &st), 0);
    // The mask keeps the permission bits of group and others: mode 0600 gives 0, while 0644 would
    // give 044 and fail.
    EXPECT_EQ(st.st_mode & 0077, 0u);
}

}  // namespace qzFileAccess_test
