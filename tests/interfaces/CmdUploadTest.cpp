// File upload through "CMD UploadFileInit/Line/Finish": the file written below the data folder with
// its lines as sent, and the names and places that are refused with a message to every client.
#include "tests/interfaces/TextServerKit.h"

#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "support/ScratchDataRoot.h"

namespace {

using namespace TextServerKit;

// Tests file uploads against a scratch data root. The fixture points the process-wide working
// directory there, so that a name such as Programs/Up.xml ends up below the root's Data folder. An
// upload is an init with name and line count, then the lines, then a finish; until the finish the
// text is held in a temporary beside the target, and the old file stays as it was. The derived
// fixtures cover uploads that are broken off and names that are refused. Results are read from the
// files, the log and the message that goes to every client.
class Upload : public TextServer {
protected:
    Upload() { LogSingleton::instance().SetWorkingDirectory(root.Path().string()); }
    // The singleton outlives the test, so the directory is set back; this body runs before the
    // member root is destroyed, and later tests do not keep a path into it.
    ~Upload() override { LogSingleton::instance().SetWorkingDirectory(std::filesystem::current_path().string()); }

    KvtClient& Ready()
    {
        KvtClient& c = Connect();
        // A STATUS telegram shows that the passes already serve this client.
        EXPECT_TRUE(PassUntil(Has(c, "STATUS ")));
        return c;
    }

    TestSupport::ScratchDataRoot root;
    // The process id keeps test programs that run at the same time out of each other's folder.
    std::filesystem::path outside = std::filesystem::temp_directory_path() /
                                    ("velnor-upload-outside-" + std::to_string(::getpid()));
};

TEST_F(Upload, LinesAreWrittenAsSentIntoNewFoldersAndEveryClientHearsOfTheFinish)
{
    std::filesystem::create_directories(root.Path() / "Data");
    KvtClient& c = Ready();
    KvtClient& other = Connect();
    c.SendFrame(1, "CMD UploadFileInit Programs/new/Up.xml 3");
    c.SendFrame(2, "CMD UploadFileLine <Program>");
    // The first blank after the command separates, the second belongs to the line; it and the one
    // at the end must reach the file.
    c.SendFrame(3, "CMD UploadFileLine  <Wait  Nr=\"1\" ms=\"5\"/> ");
    // Without any text this is an empty line, which gives the second line end at the close of the
    // expected file.
    c.SendFrame(4, "CMD UploadFileLine");
    c.SendFrame(5, "CMD UploadFileFinish");
    // Waits at the client that did not upload, which shows that the message goes to both.
    ASSERT_TRUE(PassUntil(Has(other, "MESSAGE Programs/new/Up.xml uploaded, 3 lines")));
    EXPECT_EQ(root.Read("Data/Programs/new/Up.xml"), "<Program>\n <Wait  Nr=\"1\" ms=\"5\"/> \n\n");
    struct stat file {}, folder {};
    ASSERT_EQ(::stat((root.Path() / "Data/Programs/new/Up.xml").c_str(), &file), 0);
    ASSERT_EQ(::stat((root.Path() / "Data/Programs/new").c_str(), &folder), 0);
    // The mask can only be read by setting it, so it is set to 0 and put back at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // The mask takes bits away: with 022 the file keeps 0644 and the folder 0755, with 077 they
    // have 0600 and 0700.
    EXPECT_EQ(file.st_mode & 0777, 0644 & ~mask);
    EXPECT_EQ(folder.st_mode & 0777, 0755 & ~mask);
    EXPECT_TRUE(log.Contains("KVT-Server: Starting file upload: Programs/new/Up.xml, 3"));
    EXPECT_TRUE(log.Contains("Programs/new/Up.xml uploaded, 3 lines"));
    // Its start and end, not every line: a long upload would wipe the log's history.
    EXPECT_FALSE(log.ContainsPart("File upload line"));
}

TEST_F(Upload, APassiveClientUploadsNothing)
{
    std::filesystem::create_directories(root.Path() / "Data");
    // The first client becomes the active one, which makes the next one passive.
    Ready();
    KvtClient& passive = Connect();
    ASSERT_TRUE(PassUntil(Has(passive, "STATUS ")));
    passive.SendFrame(1, "CMD UploadFileInit Up.xml 1");
    passive.SendFrame(2, "CMD UploadFileFinish");
    // Requests are served in order: after this reply the upload requests have been handled, and a
    // missing file means they were refused, not that they are late.
    passive.SendFrame(3, "CMD GetVersion");
    ASSERT_TRUE(passive.WaitFor([](const KvtClient& k) { return k.Count("INFO Version") == 1; }));
    EXPECT_FALSE(root.Exists("Data/Up.xml"));
    EXPECT_FALSE(log.ContainsPart("Starting file upload"));
}

// How an upload is left before its finish.
enum class Left { ByANewUpload, ByADisconnect };

// GoogleTest finds this function by the type; its text also becomes part of the test name, so it
// holds letters only.
void PrintTo(Left left, std::ostream* os) { *os << (left == Left::ByANewUpload ? "ByANewUpload" : "ByADisconnect"); }

class Unfinished : public Upload, public ::testing::WithParamInterface<Left> {
protected:
    // Lists temporaries as well as finished files, which is how a leftover shows up. The folder
    // must exist, or the iterator throws.
    std::set<std::string> Names() const
    {
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(root.Path() / "Data/Programs"))
            names.insert(e.path().filename().string());
        return names;
    }
};

TEST_P(Unfinished, LeavesTheOldFileAsItWasAndNoTemporaryAndAFinishedOneReplacesItWhole)
{
    const bool byNewUpload = GetParam() == Left::ByANewUpload;
    root.Write("Data/Programs/Up.xml", "<Program>old</Program>\n");
    // Of a controller killed half-way through an upload.
    root.Write("Data/Programs/Up.xml.1-0-0123456789abcdef.tmp", "<Prog");
    // A pointer, since after a disconnect it has to move to a new client.
    KvtClient* c = &Ready();
    // Two lines are announced but only one is sent, and no finish, so this upload stays open.
    c->SendFrame(1, "CMD UploadFileInit Programs/Up.xml 2");
    c->SendFrame(2, "CMD UploadFileLine <Program>");
    // Requests are served in order: once this is answered, the line is written.
    c->SendFrame(20, "CMD GetVersion");
    ASSERT_TRUE(PassUntil(Has(*c, "INFO Version")));
    // Two and not three: the new upload has also cleared away the temporary of the killed
    // controller.
    EXPECT_EQ(Names().size(), 2u) << "the file and the new upload's temporary";
    if (byNewUpload) {
        // A second init gives up the open upload; its temporary must go although no finish ever
        // names it.
        c->SendFrame(3, "CMD UploadFileInit Programs/Other.xml 1");
        c->SendFrame(4, "CMD UploadFileFinish");
        ASSERT_TRUE(PassUntil(Has(*c, "MESSAGE Programs/Other.xml uploaded, 1 lines")));
    } else {
        c->Close();
    }
    const std::size_t files = byNewUpload ? 2u : 1u;  // Other.xml beside Up.xml
    // The clean-up need not be done when the connection closes, so the count is awaited.
    ASSERT_TRUE(PassUntil([&] { return Names().size() == files; })) << ::testing::PrintToString(Names());
    EXPECT_EQ(root.Read("Data/Programs/Up.xml"), "<Program>old</Program>\n");
    EXPECT_FALSE(log.ContainsPart("Up.xml uploaded"));

    if (!byNewUpload) {
        // The closed client cannot send any more, and its place as the active one is free again
        // for this connection.
        c = &Ready();
    }
    c->SendFrame(5, "CMD UploadFileInit Programs/Up.xml 1");
    c->SendFrame(6, "CMD UploadFileLine <Program>new</Program>");
    c->SendFrame(7, "CMD UploadFileFinish");
    ASSERT_TRUE(PassUntil(Has(*c, "MESSAGE Programs/Up.xml uploaded, 1 lines")));
    EXPECT_EQ(root.Read("Data/Programs/Up.xml"), "<Program>new</Program>\n");
    // The same count as before the upload: the new text took the old file's place and its
    // temporary is gone.
    EXPECT_EQ(Names().size(), files) << ::testing::PrintToString(Names());
}

INSTANTIATE_TEST_SUITE_P(Upload, Unfinished, ::testing::Values(Left::ByANewUpload, Left::ByADisconnect),
                         [](const ::testing::TestParamInfo<Left>& info) {
                             return ::testing::PrintToString(info.param);
                         });

struct RefusedCase {
    const char* name;
    // The name as sent after UploadFileInit, without the line count.
    std::string upload;
    // Prepares the data root (and the folder outside it); returns the message every client gets.
    std::function<std::string(const std::filesystem::path& root, const std::filesystem::path& outside)> prepare;
};

class Refused : public Upload, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(Refused, NothingIsWrittenAndEveryClientGetsTheReason)
{
    // Must exist before prepare runs, because some rows put a link or a file into it.
    std::filesystem::create_directories(root.Path() / "Data");
    std::filesystem::create_directories(outside);
    const std::string message = GetParam().prepare(root.Path(), outside);
    KvtClient& c = Ready();
    KvtClient& other = Connect();
    c.SendFrame(1, "CMD UploadFileInit " + GetParam().upload + " 1");
    // Sent in spite of the refusal: a line and a finish without an open upload must neither write
    // nor report success.
    c.SendFrame(2, "CMD UploadFileLine written");
    c.SendFrame(3, "CMD UploadFileFinish");
    ASSERT_TRUE(PassUntil(Has(other, "MESSAGE " + message))) << message;
    EXPECT_TRUE(log.Contains(message));
    EXPECT_FALSE(log.ContainsPart("File upload line"));
    EXPECT_FALSE(log.ContainsPart("uploaded"));
    // Two rows link from the data folder to this one, so a file here would mean that a link was
    // followed.
    EXPECT_TRUE(std::filesystem::is_empty(outside));
    std::filesystem::remove_all(outside);
}

// The messages show how the target is built: the name is appended to the Data folder, so
// "/tmp/x.xml" becomes "Data//tmp/x.xml" and is refused instead of being taken as absolute. A
// linked folder is refused by where it leads, a linked file when it is opened; the text about too
// many levels is the system's own for ELOOP. The byte 0xff never occurs in UTF-8, and that message
// leaves the name out. In the last row a plain file stands where the folder would have to be
// created.
INSTANTIATE_TEST_SUITE_P(
    Upload, Refused,
    ::testing::Values(
        RefusedCase{"Parent", "../x.xml",
                    [](const std::filesystem::path& r, const std::filesystem::path&) {
                        return "KVT-Server: Invalid path: " + r.string() + "/Data/../x.xml, must not be relative!";
                    }},
        RefusedCase{"Absolute", "/tmp/x.xml",
                    [](const std::filesystem::path& r, const std::filesystem::path&) {
                        return "KVT-Server: Invalid path: " + r.string() + "/Data//tmp/x.xml";
                    }},
        RefusedCase{"EmptyFolderName", "a//b.xml",
                    [](const std::filesystem::path& r, const std::filesystem::path&) {
                        return "KVT-Server: Invalid path: " + r.string() + "/Data/a//b.xml";
                    }},
        RefusedCase{"FolderLinkedOutside", "away/x.xml",
                    [](const std::filesystem::path& r, const std::filesystem::path& o) {
                        std::filesystem::create_directory_symlink(o, r / "Data/away");
                        return "KVT-Server: Invalid path: " + r.string() + "/Data/away/x.xml, must not be relative!";
                    }},
        RefusedCase{"FileLinkedOutside", "x.xml",
                    [](const std::filesystem::path& r, const std::filesystem::path& o) {
                        std::filesystem::create_symlink(o / "x.xml", r / "Data/x.xml");
                        return "KVT-Server: Could not open '" + r.string() + "/Data/x.xml': Too many levels of symbolic links";
                    }},
        RefusedCase{"NameNotUtf8", "Programs/\xff\xfe\xc3\x28.xml",
                    [](const std::filesystem::path&, const std::filesystem::path&) {
                        return std::string("KVT-Server: Invalid path: the name is not UTF-8 text");
                    }},
        RefusedCase{"FileWhereAFolderGoes", "plain/x.xml",
                    [](const std::filesystem::path& r, const std::filesystem::path&) {
                        std::ofstream(r / "Data/plain") << "a file";
                        return "KVT-Server: Could not create path '" + r.string() +
                               "/Data/plain': exists but is no directory";
                    }}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

} // namespace
