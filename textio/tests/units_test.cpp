// Units and files: opening modes, replacement at the first write, looking up, closing,
// the failure diagnostic, the system's refusals, and the real end of a run.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "textio/tests/scratch.h"

namespace {

using textio::openmode;
using textio::testsupport::failurenumber;

// Exercises units on real files in a scratch folder that is also the working directory, so plain
// names such as f.txt land there. Most checks run in this process: failurenumber runs a failing
// call and hands back the failure number and its diagnostic, and testing::reset is called before
// units are used again. How a run really ends is checked in a child process, where
// throwonfailure(false) lets a failure end the process. The parent then reads the files that the
// child left in the same folder.
class units : public textio::testsupport::scratch {};

// Opening by itself must not change an existing file; what the first operation after it is decides
// what survives. A write first replaces the whole contents, a read first keeps the records already
// passed, and no operation keeps everything. A second write continues after the first one instead
// of replacing it.
TEST_F(units, openorcreatekeepsorreplaces) {
  struct keepcase {
    const char* name;
    bool exists;
    // Runs between openunit and closeunit on unit 20, so a case needs only its reads and writes.
    std::function<void()> use;
    std::string expected;
  };
  const keepcase cases[] = {
      {"closed without write keeps contents", true, [] {}, "old 1\nold 2\n"},
      {"written from its start holds only what was written", true,
       [] { textio::writefixed(20, "(A)", {"new"}); }, "new\n"},
      {"missing file created and never written stays empty", false, [] {}, ""},
      {"read and not written keeps contents", true,
       [] {
         // The string's length sets how many characters the read can deliver: three blanks receive
         // "old" from the first record.
         std::string s(3, ' ');
         textio::readfree(20, {s});
       },
       "old 1\nold 2\n"},
      {"written after a read is cut where the read stopped", true,
       [] {
         // A read without items still uses up one record. The position is then after "old 1", so
         // the write drops "old 2" and puts "new" in its place.
         textio::readfree(20, {});
         textio::writefixed(20, "(A)", {"new"});
       },
       "old 1\nnew\n"},
      {"two writes", true,
       [] {
         // Without a format an integer takes a leading blank and 12 columns, which gives the 13
         // characters before each line end in the expected text.
         textio::writefree(20, {1});
         textio::writefree(20, {2});
       },
       "            1\n            2\n"},
  };
  for (const auto& c : cases) {
    // Clears what the previous case left, because the case of the missing file must really start
    // without one.
    std::remove("f.txt");
    if (c.exists) putfile("f.txt", "old 1\nold 2\n");
    textio::openunit(20, "f.txt", openmode::openorcreate);
    c.use();
    textio::closeunit(20);
    // Checked apart from the contents, so that a file that was not created can't pass as an empty
    // one.
    EXPECT_TRUE(std::filesystem::exists("f.txt")) << c.name;
    EXPECT_EQ(getfile("f.txt"), c.expected) << c.name;
  }
}

// Everything in the scratch folder, so that a new file left behind shows.
std::vector<std::string> folder() {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator("."))
    names.push_back(e.path().filename().string());
  // A directory is listed in no fixed order, so the names are sorted before they are compared with
  // a written-out list.
  std::sort(names.begin(), names.end());
  return names;
}

// A file written by name is replaced whole by a new file, never cut and rewritten in
// place: until the unit is closed the old contents stand, and a failure removes the
// new file.
TEST_F(units, replacedwhole) {
  const std::string old = "old 1\nold 2\n";
  // 3 << 20 is 3145728 characters in a single record. A short record could stay in memory until
  // the close, and then the checks made before the close would prove nothing about the file on
  // disk.
  const std::string big(3 << 20, 'x');  // more than one block reaches the new file
  putfile("f.txt", old);
  ::chmod("f.txt", 0640);
  textio::openunit(20, "f.txt", openmode::openorcreate);
  // The first write is what starts the replacement. The next two checks have to come before
  // closeunit: reading by name still finds the old contents, and the folder holds two entries, the
  // old file and the new one.
  textio::writefixed(20, "(A)", {big});
  EXPECT_EQ(getfile("f.txt"), old) << "old contents stand while the new file is written";
  EXPECT_EQ(folder().size(), 2u) << "the new file beside it";
  textio::closeunit(20);
  EXPECT_EQ(getfile("f.txt"), big + "\n");
  // One entry is left, so the new file has taken over the name and its temporary one is gone.
  EXPECT_EQ(folder(), std::vector<std::string>{"f.txt"});
  struct stat st;
  ASSERT_EQ(::stat("f.txt", &st), 0);
  // The new file is a different file from the old one, so the mode 0640 set before the opening has
  // to be carried over on purpose; a newly created file would otherwise get its mode from the
  // creating call and the umask.
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "permissions kept";

  // A failure after a block was written: old file as it was, no new file left.
  putfile("f.txt", old);
  textio::openunit(20, "f.txt", openmode::openorcreate);
  textio::writefixed(20, "(A)", {big});
  // Raises a failure by hand while the replacement is half written. The number and the operation
  // do not matter here, only that a failure arrives before the close.
  EXPECT_EQ(failurenumber([] { textio::textfail(217, textio::operation::freeread, 20); }), 217);
  EXPECT_EQ(getfile("f.txt"), old);
  // Checked before testing::reset, so the new file must have been removed by the failure itself
  // and not by the reset.
  EXPECT_EQ(folder(), std::vector<std::string>{"f.txt"});
  textio::testing::reset();

  // A symbolic link stays a link; the file it points to takes the new contents.
  std::filesystem::create_directory("d");
  putfile("d/target.txt", old);
  // The target is a path relative to the folder that holds the link. The replacement must happen
  // in d, at the file the link leads to; a rename onto link.txt would turn the link into a plain
  // file and leave target.txt old.
  std::filesystem::create_symlink("d/target.txt", "link.txt");
  textio::openunit(20, "link.txt", openmode::openorcreate);
  textio::writefree(20, {"new"});
  textio::closeunit(20);
  EXPECT_TRUE(std::filesystem::is_symlink("link.txt"));
  EXPECT_EQ(getfile("d/target.txt"), " new\n");
  // f.txt is still there from the steps above. Together with the listing of d this shows that no
  // new file stays behind, neither beside the link nor beside its target.
  EXPECT_EQ(folder(), (std::vector<std::string>{"d", "f.txt", "link.txt"}));
  std::vector<std::string> sub;
  for (const auto& e : std::filesystem::directory_iterator("d"))
    sub.push_back(e.path().filename().string());
  EXPECT_EQ(sub, std::vector<std::string>{"target.txt"});
}

// A write that the file-size limit stops half way fails; the old file stays whole.
TEST_F(units, filesizelimitkeepstheoldfile) {
  const std::string old = "old contents\n";
  putfile("f.txt", old);
  // The limit is set in the child, so this process keeps its own. Each record is 20 columns and a
  // line end, so 20000 of them need 420000 bytes against the 65536 allowed. The expected
  // diagnostic names the closing and record 20000, so the writes themselves succeed and the
  // refusal comes out at the close. Passing the limit also raises SIGXFSZ, whose default action
  // would kill the child; status 127 requires that it does not.
  EXPECT_EXIT(
      {
        textio::testing::throwonfailure(false);
        rlimit lim;
        lim.rlim_cur = lim.rlim_max = 65536;
        setrlimit(RLIMIT_FSIZE, &lim);
        textio::openunit(20, "f.txt", openmode::openorcreate);
        for (int i = 0; i < 20000; ++i) textio::writefixed(20, "(I20)", {i});
        textio::closeunit(20);
      },
      ::testing::ExitedWithCode(127),
      "^text-record failure 27: File too large\nclosing, unit 20, file \"f.txt\", record 20000\n");
  // Read by the parent after the child has ended, since both work in the same folder.
  EXPECT_EQ(getfile("f.txt"), old);
  EXPECT_EQ(folder(), std::vector<std::string>{"f.txt"});
}

// A pipe as an input: read-only, so a short input ends with its end-of-file failure.
TEST_F(units, pipeinputends) {
  // A fifo has no stored contents, so the reader depends on the process forked below to supply the
  // two records and then to go away.
  ASSERT_EQ(::mkfifo("fifo", 0600), 0);
  EXPECT_EXIT(
      {
        textio::testing::throwonfailure(false);
        ::alarm(20);  // a hang ends the child by a signal, failing the test
        if (::fork() == 0) {
          // Opening a fifo for writing waits until a reader opens it. That is why the writer is a
          // process of its own: in one process this open and openunit would wait for each other.
          int fd = ::open("fifo", O_WRONLY);
          // Two records for three items, so the third item meets the end after record 2, as the
          // expected diagnostic says.
          if (::write(fd, "1\n2\n", 4) != 4) std::_Exit(1);
          // Leaving closes the writing end, which is what gives the reader its end of file. _Exit
          // skips the exit handlers copied by the fork, so the writer does not run the test
          // program's own clean-up.
          std::_Exit(0);
        }
        textio::openunit(11, "fifo", openmode::mustexist);
        std::int32_t k[3];
        textio::readfree(11, {std::span<std::int32_t>(k)});
      },
      ::testing::ExitedWithCode(127),
      "^text-record failure 217: attempt to read past end of file\nfree-format read, unit 11, file "
      "\"fifo\", record 2\n");
}

TEST_F(units, openingrules) {
  putfile("a.txt", "1\n2\n3\n");
  putfile("b.txt", "9\n");
  std::int32_t k = 0;
  // The same name on the same unit changes nothing: the reads go on.
  textio::openunit(11, "a.txt", openmode::mustexist);
  textio::readfree(11, {k});
  // Blanks around a name do not count, so this is the same file on the same unit. The next read
  // gives 2, the second record; a fresh opening would have given 1 again.
  textio::openunit(11, "  a.txt ", openmode::mustexist);
  textio::readfree(11, {k});
  EXPECT_EQ(k, 2);
  // Another unit may not hold the name.
  std::string diag;
  int line = 0;  // where the failing call stands
  // The diagnostic carries the caller's source line, so this assignment must stay directly above
  // the failing statement. A line put between them makes the comparison fail.
  line = __LINE__ + 1;
  EXPECT_EQ(failurenumber([] { textio::openunit(20, "a.txt", openmode::openorcreate); }, &diag),
            207);
  // The name belongs to unit 11, but the message names unit 20, the one being opened. Its record
  // count is 0 because nothing has been read or written on it.
  EXPECT_EQ(diag,
            "text-record failure 207: file is already connected to another unit\n"
            "opening, unit 20, file \"a.txt\", record 0\nat tests/units_test.cpp:" +
                std::to_string(line) + "\n");
  // Another file on the unit closes the first one.
  textio::openunit(11, "b.txt", openmode::mustexist);
  textio::readfree(11, {k});
  EXPECT_EQ(k, 9);
  // Opening a.txt on unit 20 works now because unit 11 gave the name up when it took b.txt. The
  // read starts at the first record again, not where unit 11 had stopped.
  textio::openunit(20, "a.txt", openmode::mustexist);
  textio::readfree(20, {k});
  EXPECT_EQ(k, 1);
  textio::closeunit(20);
  textio::closeunit(20);  // not connected: left alone
  textio::closeunit(33);
}

// Opening another file on a unit that was written has to finish the first file as a close would.
// first.txt is not closed explicitly here, so a lost buffer or an unfinished replacement would
// show in its contents.
TEST_F(units, writesreachthefilewhenanotherfileisopened) {
  textio::openunit(21, "first.txt", openmode::openorcreate);
  textio::writefree(21, {"one"});
  textio::openunit(21, "second.txt", openmode::openorcreate);
  textio::writefree(21, {"two"});
  textio::closeunit(21);
  EXPECT_EQ(getfile("first.txt"), " one\n");
  EXPECT_EQ(getfile("second.txt"), " two\n");
}

TEST_F(units, names) {
  std::string longname(300, 'n');
  // Blanks are taken off before the name is cut to 255 characters. Cutting first would spend two
  // places on the leading blanks and leave a name of 253 letters, which getfile below would not
  // find.
  textio::openunit(20, "  " + longname + "   ", openmode::openorcreate);
  textio::writefree(20, {});
  textio::closeunit(20);
  EXPECT_EQ(getfile(longname.substr(0, 255)), " \n");
}

TEST_F(units, mustexist) {
  std::string diag;
  int line = 0;  // where the failing call stands
  // Here the expected line is the one where EXPECT_EQ begins, although openunit is written one
  // line further down: a call inside a macro argument reports the line of the macro.
  line = __LINE__ + 1;
  EXPECT_EQ(
      failurenumber([] { textio::openunit(11, " missing.txt ", openmode::mustexist); }, &diag),
      209);
  EXPECT_EQ(diag,
            "text-record failure 209: 'OLD' specified for file which does not exist\n"
            "opening, unit 11, file \"missing.txt\", record 0\nat tests/units_test.cpp:" +
                std::to_string(line) + "\n");
  // With mustexist the refusal must not create the file on the way.
  EXPECT_FALSE(std::filesystem::exists("missing.txt"));
  putfile("here.txt", "x\n");
  // A missing folder, a plain file used as a folder, an empty name and a blank one give the same
  // number 209, not the system's own error numbers.
  for (const char* name : {"nodir/x.txt", "here.txt/x", "", "   "})
    EXPECT_EQ(failurenumber([&] { textio::openunit(11, name, openmode::mustexist); }), 209) << name;
}

TEST_F(units, fileexists) {
  putfile("here.txt", "x\n");
  std::filesystem::create_directory("adir");
  // The link's target is absent, yet the lookup is expected to say that the name exists: the link
  // itself counts, so the answer cannot come from following it alone.
  std::filesystem::create_symlink("nowhere", "dangling");
  putfile("gone.txt", "x\n");
  // Connected first and removed afterwards. The name is gone from the folder, but the lookup still
  // answers true while unit 11 holds it.
  textio::openunit(11, "gone.txt", openmode::mustexist);
  std::remove("gone.txt");
  struct existcase {
    const char* name;
    bool exists;
  };
  // A path that runs through a plain file is answered with false and is no failure; a loop of
  // links, in the test of the system's refusals, is one.
  const existcase cases[] = {
      {"here.txt", true}, {"  here.txt  ", true}, {"missing.txt", false}, {"adir", true},
      {"dangling", true}, {"gone.txt", true},     {"here.txt/x", false},  {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(textio::fileexists(c.name), c.exists) << c.name;
}

// A name is looked up whole: only opening cuts it to 255 characters.
TEST_F(units, fileexistslongnames) {
  const std::string d(100, 'd'), n255(255, 'n');
  std::filesystem::create_directories(d + "/" + d);
  // 100 + 1 + 100 + 1 + 60 makes 262 characters, while each part alone stays below the system's
  // limit of 255 for one name.
  const std::string deep = d + "/" + d + "/" + std::string(60, 'f');  // 262 characters
  putfile(deep, "x\n");
  putfile(n255, "x\n");
  struct longcase {
    const char* name;
    std::string lookup;
    bool exists;
  };
  // Cutting to 255 would give wrong answers both ways. The deep path would lose its last 7 letters
  // and not be found, and the 300 letters would shrink to the file of 255 letters and be found.
  const longcase cases[] = {
      {"path longer than 255 characters", "  " + deep + " ", true},
      {"path whose first 255 characters name nothing", deep.substr(0, 255), false},
      {"name of 300 characters whose first 255 exist", std::string(300, 'n'), false},
      {"name of 255 characters", n255, true},
  };
  for (const auto& c : cases) EXPECT_EQ(textio::fileexists(c.lookup), c.exists) << c.name;
}

TEST_F(units, systemrefusals) {
  std::filesystem::create_directory("adir");
  // A link to itself, so that resolving a path through it ends in ELOOP.
  std::filesystem::create_symlink("loop", "loop");
  struct refusal {
    const char* name;
    std::function<void()> run;
    int number;
    const char* operation;
  };
  // Besides the number, the operation tells when a refusal shows. A missing folder is refused at
  // the opening, a directory at the first read or write.
  const refusal cases[] = {
      {"create in a missing directory",
       [] { textio::openunit(20, "nodir/x.txt", openmode::openorcreate); }, ENOENT,
       "opening, unit 20, file \"nodir/x.txt\""},
      {"read a directory",
       [] {
         // A directory exists, so mustexist accepts it; the system refuses with EISDIR when the
         // first record is asked for.
         textio::openunit(11, "adir", openmode::mustexist);
         textio::readfree(11, {});
       },
       EISDIR, "free-format read, unit 11, file \"adir\""},
      {"write a directory",
       [] {
         // Opening does not touch the directory, because openorcreate waits for the first
         // operation to learn whether the file is to be replaced.
         textio::openunit(20, "adir", openmode::openorcreate);
         textio::writefree(20, {});
       },
       EISDIR, "free-format write, unit 20, file \"adir\""},
      {"write a full device",
       [] {
         // The device refuses with ENOSPC whatever is written to it. One short record waits in the
         // buffer, so the refusal is reported by the close and not by the write.
         textio::openunit(20, "/dev/full", openmode::openorcreate);
         textio::writefree(20, {});
         textio::closeunit(20);
       },
       ENOSPC, "closing, unit 20, file \"/dev/full\""},
      {"look up through a loop", [] { textio::fileexists("loop/x"); }, ELOOP,
       "looking up a file, file \"loop/x\""},
      {"read a unit that is not connected", [] { textio::readfree(12, {}); }, EBADF,
       "free-format read, unit 12"},
      {"write standard input", [] { textio::writefree(textio::stdinunit, {}); }, EBADF,
       "free-format write, unit 5, file \"(standard input)\""},
      {"read standard output", [] { textio::readfree(textio::stdoutunit, {}); }, EBADF,
       "free-format read, unit 6, file \"(standard output)\""},
  };
  for (const auto& c : cases) {
    std::string diag;
    EXPECT_EQ(failurenumber(c.run, &diag), c.number) << c.name;
    // For a refusal by the system the failure number is errno itself and the reason is the text of
    // strerror, so the expected line is built from both.
    std::string first =
        "text-record failure " + std::to_string(c.number) + ": " + std::strerror(c.number) + "\n";
    EXPECT_EQ(diag.substr(0, first.size()), first) << c.name;
    EXPECT_NE(diag.find(c.operation), std::string::npos) << c.name << ": " << diag;
    // Drops what the failed case left connected before the next one uses units 11 and 20.
    textio::testing::reset();
  }
}

TEST_F(units, diagnosticnamesrecordnumbers) {
  putfile("in.txt", "1\n2\n");
  textio::openunit(11, "in.txt", openmode::mustexist);
  std::int32_t k;
  std::string diag;
  int line = 0;  // where the failing call stands
  line = __LINE__ + 1;
  // Three items from a file of two records: both records are used up before the third item fails.
  // The number in a diagnostic counts records completed, so it is 2.
  EXPECT_EQ(failurenumber([&] { textio::readfree(11, {k, k, k}); }, &diag), 217);
  EXPECT_EQ(diag,
            "text-record failure 217: attempt to read past end of file\n"
            "free-format read, unit 11, file \"in.txt\", record 2\nat tests/units_test.cpp:" +
                std::to_string(line) + "\n");
  textio::openunit(20, "out.txt", openmode::openorcreate);
  // The format holds one field, so each item makes its own record. 1, 2 and 3 complete three
  // records, then 1.5 does not suit I2, and the diagnostic says record 3 although the fourth was
  // being written.
  EXPECT_EQ(failurenumber([&] { textio::writefixed(20, "(I2)", {1, 2, 3, 1.5}); }, &diag), 235);
  EXPECT_NE(diag.find("fixed-column write, unit 20, file \"out.txt\", record 3\n"),
            std::string::npos)
      << diag;
  // textfail itself, with the reason of its number or one of the caller's.
  line = __LINE__ + 1;
  // Unit 11 is still connected after its failure above, so textfail can add the file name and
  // record 2 from the unit alone.
  EXPECT_EQ(failurenumber([] { textio::textfail(231, textio::operation::freeread, 11); }, &diag),
            231);
  EXPECT_EQ(diag,
            "text-record failure 231: error on data conversion\n"
            "free-format read, unit 11, file \"in.txt\", record 2\nat tests/units_test.cpp:" +
                std::to_string(line) + "\n");
  line = __LINE__ + 1;
  EXPECT_EQ(failurenumber(
                [] {
                  // The form with a reason of its own prints that text instead of the one that
                  // belongs to the number. An in-memory record has neither unit number nor file
                  // name, so the second line names only the operation and the kind of record.
                  textio::textfail(9, "own reason", textio::operation::closing,
                                   textio::inmemoryunit);
                },
                &diag),
            9);
  EXPECT_EQ(
      diag,
      "text-record failure 9: own reason\nclosing, in-memory record\nat tests/units_test.cpp:" +
          std::to_string(line) + "\n");
}

// Every failure number with its reason text, raised the way a program meets it.
TEST_F(units, everyfailurenumber) {
  struct failurecase {
    int number;
    const char* reason;
    std::function<void()> run;
  };
  std::int32_t k = 0;
  // Two columns, shared by the in-memory cases: I3 is too wide for the record, while I1 fits and
  // its second item asks for a second record, which an in-memory record does not have. That
  // separates 219 from 220.
  textio::memrecord small(2);
  const failurecase cases[] = {
      {207, "file is already connected to another unit",
       [] {
         textio::openunit(20, "x.txt", openmode::openorcreate);
         textio::openunit(21, "x.txt", openmode::openorcreate);
       }},
      {209, "'OLD' specified for file which does not exist",
       [] { textio::openunit(11, "no.txt", openmode::mustexist); }},
      {217, "attempt to read past end of file",
       [] {
         putfile("empty.txt", "");
         textio::openunit(11, "empty.txt", openmode::mustexist);
         textio::readfree(11, {});
       }},
      {219, "attempt to read/write past end of record",
       [&] { textio::writefixed(small, "(I3)", {1}); }},
      {220, "write after last internal record",
       [&] {
         textio::writefixed(small, "(I1)", {1, 2});
       }},
      {221, "syntax error in format string", [&] { textio::writefixed(small, "(3,I1)", {1}); }},
      {222, "unbalanced parentheses in format string",
       [&] { textio::writefixed(small, "(I1,(I1", {1}); }},
      {224, "illegal Hollerith or character string in format",
       [&] { textio::writefixed(small, "('ab)", {}); }},
      {225, "lexical error-- unknown token type",
       [&] {
         // A token that starts with a letter is not a number at all and gives 225. The case
         // further down with "1x" starts as a number and breaks off, which gives 231.
         putfile("bad.txt", "x\n");
         textio::openunit(11, "bad.txt", openmode::mustexist);
         textio::readfree(11, {k});
       }},
      {226, "unrecognized edit descriptor letter in format",
       [&] { textio::writefixed(small, "(W)", {}); }},
      {231, "error on data conversion",
       [&] {
         putfile("bad.txt", "1x\n");
         textio::openunit(11, "bad.txt", openmode::mustexist);
         textio::readfree(11, {k});
       }},
      {235, "edit descriptor does not match item type",
       [&] { textio::writefixed(small, "(I1)", {1.0}); }},
      {240, "no initial left parenthesis in format string",
       [&] { textio::writefixed(small, "I1", {1}); }},
      {241, "unexpected end of format string", [&] { textio::writefixed(small, "(I1", {1}); }},
      {246, "infinite format scan for edit descriptor",
       [] {
         textio::openunit(20, "x.txt", openmode::openorcreate);
         textio::writefixed(20, "(1X)", {1});
       }},
      {249, "error in format - illegal E, F, G or D descriptor",
       [&] { textio::writefixed(small, "(F2)", {1.0}); }},
      {250, "error in format - number missing after '.', '-', or '+'",
       [&] { textio::writefixed(small, "(F2.)", {1.0}); }},
      {251, "illegal character in format string",
       [&] { textio::writefixed(small, "(E1.0)", {1.0}); }},
      {254, "illegal repeat count in format", [&] { textio::writefixed(small, "(0I1)", {1}); }},
  };
  for (const auto& c : cases) {
    std::string diag;
    EXPECT_EQ(failurenumber(c.run, &diag), c.number) << c.reason;
    std::string first = "text-record failure " + std::to_string(c.number) + ": " + c.reason + "\n";
    // Only the first line is compared; the lines after it differ with the operation, the unit and
    // the place of the call.
    EXPECT_EQ(diag.substr(0, first.size()), first);
    EXPECT_EQ(textio::reasontext(c.number), c.reason);
    textio::testing::reset();
  }
  // This number has no case in the table, so its text alone is checked here. The tests further
  // down raise it.
  EXPECT_EQ(textio::reasontext(210), "dynamic memory allocation failed");
}

// The real end of a run, in a child process.
TEST_F(units, failureendstherunwithstatus127) {
  // EXPECT_EXIT runs the block in a child and matches the pattern against its standard error. The
  // closing $ also shows that nothing is printed after the line with the place of the call.
  EXPECT_EXIT(
      {
        textio::testing::throwonfailure(false);
        textio::openunit(20, "out.txt", openmode::openorcreate);
        textio::writefree(20, {"never flushed"});
        textio::openunit(11, "no.txt", openmode::mustexist);
      },
      ::testing::ExitedWithCode(127),
      "^text-record failure 209: 'OLD' specified for file which does not exist\n"
      "opening, unit 11, file \"no.txt\", record 0\nat tests/units_test.cpp:[0-9]+\n$");
  // The record written before the failure does not appear: a failing run ends without passing on
  // what its other units still hold in memory.
  EXPECT_EQ(getfile("out.txt"), "");
  struct exitcase {
    const char* name;
    std::function<void()> run;
    const char* diagnostic;
  };
  const exitcase cases[] = {
      {"in-memory overflow",
       [] {
         textio::memrecord key(50);
         // 52 fields of one column against a record of 50 columns, so the 51st does not fit.
         std::vector<std::int32_t> occ(52, 1);
         textio::writefixed(key, "(52I1)", {occ});
       },
       "^text-record failure 219: attempt to read/write past end of record\n"
       "fixed-column write, in-memory record\nat tests/units_test.cpp:[0-9]+\n$"},
      {"repeat count zero",
       [] {
         textio::writefixed(textio::stdoutunit, "(I2)", {1});
         // The count is refused even though there is no item to write. The write before it
         // completed a record on standard output, hence record 1 in the message.
         textio::writefixed(textio::stdoutunit, "(0I1)", {});
       },
       "^text-record failure 254: illegal repeat count in format\n"
       "fixed-column write, unit 6, file \"\\(standard output\\)\", record 1\nat "
       "tests/units_test.cpp:[0-9]+\n$"},
      {"malformed value",
       [] {
         putfile("in.txt", "1 2\n3x\n");
         textio::openunit(11, "in.txt", openmode::mustexist);
         // "1 2" fills two of the three places and the read goes on to the next record for the
         // last one. The failure is therefore reported for record 2, where "3x" stands.
         std::int32_t k[3];
         textio::readfree(11, {std::span<std::int32_t>(k)});
       },
       "^text-record failure 231: error on data conversion\n"
       "free-format read, unit 11, file \"in.txt\", record 2\nat tests/units_test.cpp:[0-9]+\n$"},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          textio::testing::throwonfailure(false);
          c.run();
        },
        ::testing::ExitedWithCode(127), c.diagnostic)
        << c.name;
  }
}

TEST_F(units, failedallocationis210) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit does not work with the address sanitizer";
#endif
  rlimit lim;
  // 512 MiB of address space, less than the 2000000000 columns that the single field asks for. The
  // limit is applied in the child, because a lowered hard limit can't be raised again without
  // privileges.
  lim.rlim_cur = lim.rlim_max = rlim_t(512) << 20;
  EXPECT_EXIT(
      {
        textio::testing::throwonfailure(false);
        setrlimit(RLIMIT_AS, &lim);
        textio::openunit(20, "out.txt", openmode::openorcreate);
        textio::writefixed(20, "(I2000000000)", {1});
      },
      ::testing::ExitedWithCode(127),
      "^text-record failure 210: dynamic memory allocation failed\n"
      "fixed-column write, unit 20, file \"out.txt\", record 0\nat tests/units_test.cpp:[0-9]+\n$");
}

// A refused allocation outside any unit names what was asked and its size.
TEST_F(units, storagefailurenameswhatandhowmuch) {
  std::string diag;
  int line = __LINE__ + 1;
  // 245000000000 does not fit in 32 bits, so the message also shows that the size is carried and
  // printed in full.
  EXPECT_EQ(failurenumber([] { textio::storagefail("determinant overlap factors", 245000000000); },
                          &diag),
            210);
  EXPECT_EQ(
      diag,
      "text-record failure 210: dynamic memory allocation failed: determinant overlap factors, "
      "245000000000 bytes\nallocating storage\nat tests/units_test.cpp:" +
          std::to_string(line) + "\n");
  line = __LINE__ + 1;
  // The largest 64-bit value stands for a size that could not be computed and is put into words
  // instead of digits.
  EXPECT_EQ(failurenumber([] { textio::storagefail("real matrix", UINT64_MAX); }, &diag), 210);
  EXPECT_EQ(diag,
            "text-record failure 210: dynamic memory allocation failed: real matrix, more bytes "
            "than can be counted\nallocating storage\nat tests/units_test.cpp:" +
                std::to_string(line) + "\n");
}

// Memory that ran out for what a read of a unit needs: the storage failure of that read,
// naming the unit, its file, its record and the caller.
TEST_F(units, allocationfailedonaunitnamesthereadandthecaller) {
  putfile("in.txt", "1\n2\n");
  textio::openunit(11, "in.txt", openmode::mustexist);
  std::int32_t v = 0;
  // Completes one record first, so that the diagnostic below has a record number other than 0 to
  // show.
  textio::readfree(11, {v});
  std::string diag;
  const int line = __LINE__ + 1;
  // The caller gives only the unit. The operation, file and record in the message are filled in
  // for it, as if the read itself had failed.
  EXPECT_EQ(failurenumber([] { textio::allocationfailed(11); }, &diag), textio::failno::nomemory);
  EXPECT_EQ(diag,
            "text-record failure 210: dynamic memory allocation failed\n"
            "free-format read, unit 11, file \"in.txt\", record 1\nat tests/units_test.cpp:" +
                std::to_string(line) + "\n");
}

// The read and the write without items: one whole record dropped whatever it holds, and
// a record of one blank; a failure names the caller.
TEST_F(units, droprecordandwriteblankrecord) {
  putfile("in.txt", "1 2\n\n   \n3\n");
  textio::openunit(11, "in.txt", openmode::mustexist);
  // Each call must take exactly one record. If empty or blank records were passed over on the way,
  // the third call would use up the record with 3 and the read after it would meet the end of the
  // file.
  textio::droprecord(11);  // a record holding values
  textio::droprecord(11);  // an empty one
  textio::droprecord(11);  // a blank one
  std::int32_t v = 0;
  textio::readfree(11, {v});
  EXPECT_EQ(v, 3);
  std::string diag;
  const int line = __LINE__ + 1;
  // Four records have been used, three dropped and one read, so this call meets the end of the
  // file and the count in the message is 4.
  EXPECT_EQ(failurenumber([] { textio::droprecord(11); }, &diag), textio::failno::pastend);
  EXPECT_NE(
      diag.find("free-format read, unit 11, file \"in.txt\", record 4\nat tests/units_test.cpp:" +
                std::to_string(line) + "\n"),
      std::string::npos)
      << diag;

  textio::openunit(20, "out.txt", openmode::openorcreate);
  textio::writefree(20, {1});
  textio::writeblankrecord(20);
  textio::writeblankrecord(20);
  textio::closeunit(20);
  EXPECT_EQ(getfile("out.txt"), "            1\n \n \n");
}

// Quoted text that never closes, over endless short records: the token's text, not
// the record buffer, runs out of memory.
TEST_F(units, readertokenoutgrowingmemoryis210) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit does not work with the address sanitizer";
#endif
  EXPECT_EXIT(
      {
        textio::testing::throwonfailure(false);
        int fds[2];
        if (::pipe(fds) != 0) std::_Exit(1);
        if (::fork() == 0) {
          ::close(fds[0]);
          // 63 letters and a line end make 64 bytes, so 1024 lines fill the block of 65536 bytes
          // exactly and each record stays short.
          std::string line(63, 'a');
          line += '\n';
          std::string block;
          while (block.size() < 65536) block += line;
          // The single quote opens a text that is not closed by anything after it, so the reader
          // has to keep collecting across records. The loop goes on until the reader is gone; the
          // writer closed its own copy of the reading end, which would otherwise keep the pipe
          // alive.
          if (::write(fds[1], "'", 1) == 1)
            while (::write(fds[1], block.data(), block.size()) > 0) {
            }
          std::_Exit(0);
        }
        ::close(fds[1]);
        long pages = 0;
        if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
          // The first number in statm is the size of the address space in pages. The limit counts
          // the whole space, so the present size is added to the 64 MiB of growth allowed; with
          // 10000 pages of 4096 bytes it is 40960000 + 67108864 bytes.
          if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
          std::fclose(f);
        }
        rlimit lim;
        lim.rlim_cur = lim.rlim_max =
            rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE)) + (rlim_t(64) << 20);
        setrlimit(RLIMIT_AS, &lim);
        textio::openunit(11, "/dev/fd/" + std::to_string(fds[0]), openmode::mustexist);
        std::string t(2, ' ');
        textio::readfree(11, {t});
      },
      ::testing::ExitedWithCode(127),
      "^text-record failure 210: dynamic memory allocation failed\n"
      "free-format read, unit 11, file \"/dev/fd/[0-9]+\", record [0-9]+\nat "
      "tests/units_test.cpp:[0-9]+\n$");
}

TEST_F(units, finishrunflushesandexitswith0) {
  // The unit is not closed by the test, so the contents checked below come from finishrun. The
  // pattern ^$ demands that nothing goes to standard error.
  EXPECT_EXIT(
      {
        textio::testing::throwonfailure(false);
        textio::openunit(20, "out.txt", openmode::openorcreate);
        textio::writefree(20, {"kept"});
        textio::finishrun();
      },
      ::testing::ExitedWithCode(0), "^$");
  EXPECT_EQ(getfile("out.txt"), " kept\n");
}

// The probe program's standard streams and files after a real run.
TEST_F(units, realruns) {
  struct runcase {
    const char* mode;
    std::string input;
    int status;
    std::string out, err, file;
  };
  // The messages name lines of tests/probe.cpp, so moving its calls changes the texts expected
  // here. In the echo case 2, 0.5 and -1 are given, and the empty place between the two commas
  // comes out as 0.
  const runcase cases[] = {
      {"fail", "", 127, "",
       "text-record failure 217: attempt to read past end of file\n"
       "free-format read, unit 5, file \"(standard input)\", record 0\nat tests/probe.cpp:21\n",
       ""},
      {"finish", "", 0, " to standard output\n", "", "to a file\n"},
      {"return", "", 0, " to standard output\n", "", "to a file\n"},
      {"echo", "2 0.5,,\n-1\n", 0, "   2    0.50000000    0.00000000   -1.00000000\n \n", "", ""},
  };
  for (const auto& c : cases) {
    // Removed so that a file from the case before can't be taken for output of this one.
    std::remove("out.txt");
    putfile("stdin.txt", c.input);
    std::string cmd =
        std::string(TEXTIO_PROBE) + " " + c.mode + " <stdin.txt >stdout.txt 2>stderr.txt";
    // system returns a wait status, not the exit status, so it has to be taken apart with
    // WIFEXITED and WEXITSTATUS. The shell also does the redirections.
    int st = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(st)) << c.mode;
    EXPECT_EQ(WEXITSTATUS(st), c.status) << c.mode;
    EXPECT_EQ(getfile("stdout.txt"), c.out) << c.mode;
    EXPECT_EQ(getfile("stderr.txt"), c.err) << c.mode;
    if (std::string(c.mode) != "echo") {
      EXPECT_EQ(getfile("out.txt"), c.file) << c.mode;
    }
  }
}

// Standard streams closed at start or unwritable: no file opened later takes their
// output, and output that cannot be written is a failure.
TEST_F(units, closedorfullstandardstreams) {
  struct streamcase {
    const char* name;
    const char* mode;
    const char* redirections;
    int status;
    std::string err, file;
  };
  // A new file gets the lowest free descriptor, so with standard output closed out.txt could land
  // on descriptor 1 and receive its text; the empty file and error 9 show that it does not. A full
  // device is noticed at the closing instead. With standard error closed the message is lost but
  // status 127 stays, and a closed standard input reads as an empty one.
  const streamcase cases[] = {
      {"standard output closed", "finish", ">&- 2>stderr.txt", 127,
       "text-record failure 9: Bad file descriptor\n"
       "free-format write, unit 6, file \"(standard output)\", record 0\nat tests/probe.cpp:18\n",
       ""},
      {"standard output full", "finish", ">/dev/full 2>stderr.txt", 127,
       "text-record failure 28: No space left on device\n"
       "closing, unit 6, file \"(standard output)\", record 1\nat tests/probe.cpp:22\n",
       ""},
      {"standard error closed", "fail", "</dev/null >stdout.txt 2>&-", 127, "", ""},
      {"standard input closed", "echo", "<&- >stdout.txt 2>stderr.txt", 127,
       "text-record failure 217: attempt to read past end of file\n"
       "free-format read, unit 5, file \"(standard input)\", record 0\nat tests/probe.cpp:13\n",
       ""},
  };
  for (const auto& c : cases) {
    // The case with standard error closed does not create this file, so a message from the case
    // before would otherwise be compared.
    std::remove("stderr.txt");
    putfile("out.txt", "");
    std::string cmd = std::string(TEXTIO_PROBE) + " " + c.mode + " " + c.redirections;
    int st = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(st)) << c.name;
    EXPECT_EQ(WEXITSTATUS(st), c.status) << c.name;
    EXPECT_EQ(getfile("stderr.txt"), c.err) << c.name;
    EXPECT_EQ(getfile("out.txt"), c.file) << c.name;
  }
}

}  // namespace
