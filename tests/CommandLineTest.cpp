/*
 * Feeds lists of arguments to kv::ParseArguments and compares the command line, the initial
 * options and the error text it returns with tables of expected values. The error is optional, and
 * it decides which half of the result counts: tests of good input assert that it is absent before
 * they read the fields, and tests of bad input assert that it is present before they search its
 * text. The larger tables run in a loop that labels each row with its arguments, so a failure
 * names its case. The tests share no state; the one that needs files makes a directory of its own
 * and removes it at the end.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "options/CommandLine.h"

using Args = std::vector<std::string>;

namespace {

// Brackets keep blanks and empty arguments visible in a failure: {"/port: 80"} gives "[/port: 80]"
// and {""} gives "[]", while a list with no arguments gives an empty line.
std::string Joined(const Args& args) {
    std::string line;
    for (const auto& a : args) line += "[" + a + "]";
    return line;
}

}  // namespace

// Rows with a repeated option fix the rule for duplicates: "/port:77" then "/port:99" leaves 77,
// while repeated files add up, even the same name twice.
TEST(CommandLineTest, EachArgumentIsOneOptionAndTheFirstOccurrenceCountsButEveryFile) {
    struct Case {
        Args args;
        int port;
        const char* sendIp;
        bool select;
        // Compared as a whole list, so order and duplicates matter.
        Args files;
        const char* accept;
        bool exit;
    };
    // What a row does not give must stay at its default, 0, empty or false, so each row also
    // checks that its options leave the other five fields alone.
    const Case cases[] = {
        {{}, 0, "", false, {}, "", false},
        {{"/port:2600"}, 2600, "", false, {}, "", false},
        {{"/port:1"}, 1, "", false, {}, "", false},
        {{"/port:65535"}, 65535, "", false, {}, "", false},
        {{"/port:77", "/port:99"}, 77, "", false, {}, "", false},
        {{"/exit", "/sendip:10.0.0.1:2000", "/file:/tmp/a b"},
         0,
         "10.0.0.1:2000",
         false,
         {"/tmp/a b"},
         "",
         true},
        {{"/file:x.bin", "/select"}, 0, "", true, {}, "", false},
        {{"/file:/home/u/selected/f.bin"}, 0, "", false, {"/home/u/selected/f.bin"}, "", false},
        {{"/sendip:host/exitfoo"}, 0, "host/exitfoo", false, {}, "", false},
        // Every /file: counts, in order, and /select drops them all.
        {{"/file:a.bin", "/file:b", "/file:a.bin"},
         0,
         "",
         false,
         {"a.bin", "b", "a.bin"},
         "",
         false},
        {{"/file:a.bin", "/select", "/file:b"}, 0, "", true, {}, "", false},
        {{"/accept:10.1.2.3", "/accept:other"}, 0, "", false, {}, "10.1.2.3", false},
        {{"/file:"}, 0, "", false, {}, "", false},
        {{"/exit", "/exit"}, 0, "", false, {}, "", true},
        {{"/sendip:h:65535"}, 0, "h:65535", false, {}, "", false},
        // Left to Send File, which says why it cannot take an IPv6 address.
        {{"/sendip:::1"}, 0, "::1", false, {}, "", false},
        {{"/sendip:[::1]:41001"}, 0, "[::1]:41001", false, {}, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Joined(c.args));
        kv::ParsedArguments parsed = kv::ParseArguments(c.args);
        // A refused row ends the whole test here, because the fields below mean nothing beside an
        // error. The message is evaluated only on failure, when strError holds a text to
        // dereference.
        ASSERT_FALSE(parsed.strError) << *parsed.strError;
        const kv::CommandLine& cmd = parsed.cmd;
        EXPECT_EQ(cmd.nPort, c.port);
        EXPECT_EQ(cmd.strSendIp, c.sendIp);
        EXPECT_EQ(cmd.bSelect, c.select);
        EXPECT_EQ(cmd.cmdFiles, c.files);
        EXPECT_EQ(cmd.strAutoAccept, c.accept);
        EXPECT_EQ(cmd.bWantExit, c.exit);
    }
}

// An option is recognised at the start of an argument, not by a search through it. A parser that
// searched the joined command line would find /tcp, /exit, /select and others inside these paths
// and switch them on.
TEST(CommandLineTest, OptionNamesInsideValuesSwitchNothing) {
    kv::ParsedArguments parsed =
        kv::ParseArguments({"/file:/srv/tcpfiles/exit/console/overwrite/acceptall/select/a.bin",
                            "/savedir:/tmp/my /tcp dir", "/sendip:h/port:9"});
    ASSERT_FALSE(parsed.strError) << *parsed.strError;
    const kv::CommandLine& cmd = parsed.cmd;
    EXPECT_EQ(cmd.cmdFiles, Args{"/srv/tcpfiles/exit/console/overwrite/acceptall/select/a.bin"});
    EXPECT_EQ(cmd.strSaveDir, "/tmp/my /tcp dir");
    // The text after the colon, 9, is a valid port, so the value passes the port check of /sendip:
    // and is kept whole; it must not reach nPort.
    EXPECT_EQ(cmd.strSendIp, "h/port:9");
    EXPECT_EQ(cmd.nPort, 0);
    EXPECT_FALSE(cmd.bSelect);
    EXPECT_FALSE(cmd.bWantExit);
    EXPECT_FALSE(cmd.bConsole);
    EXPECT_FALSE(cmd.bOverwrite);
    EXPECT_FALSE(cmd.bAcceptAll);
    EXPECT_FALSE(parsed.options.bTcpFallback);
}

// A desktop opens a file with the program by naming it alone ("kestrovan %f"); anything else
// that is no option is still refused.
TEST(CommandLineTest, OneExistingFileNamedAloneIsTheFileToOpen) {
    namespace fs = std::filesystem;
    // The process id keeps test runs that share the temporary directory apart.
    const fs::path dir = fs::temp_directory_path() / ("kv-open-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // The blank in the name checks that an argument is not split. The table below keeps pointers
    // into this string, so it must stay unchanged until the loop is done.
    const std::string file = (dir / "my file.txt").string();
    const std::string other = (dir / "other.txt").string();
    // The unnamed stream is closed at the end of the statement, so the file exists before anything
    // is parsed.
    std::ofstream(file) << "x";
    std::ofstream(other) << "y";
    struct Case {
        Args args;
        const char* open;
        const char* error;  // part of the message, or nullptr
    };
    // One file may stand among other options, and /select drops it as it drops those of /file:. A
    // second file, a directory or a missing path makes the argument an unknown one.
    const Case cases[] = {
        {{file}, file.c_str(), nullptr},
        {{"/sendip:h", file, "/exit"}, file.c_str(), nullptr},
        {{file, "/select"}, "", nullptr},
        {{file, other}, "", "unknown argument"},
        {{dir.string()}, "", "unknown argument"},
        {{(dir / "missing.txt").string()}, "", "unknown argument"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Joined(c.args));
        kv::ParsedArguments parsed = kv::ParseArguments(c.args);
        if (c.error) {
            ASSERT_TRUE(parsed.strError);
            EXPECT_NE(parsed.strError->find(c.error), std::string::npos) << *parsed.strError;
            // A refused row has no result to compare, so its open field is not looked at.
            continue;
        }
        ASSERT_FALSE(parsed.strError) << *parsed.strError;
        EXPECT_EQ(parsed.cmd.strOpenFile, c.open);
        // The file named alone has a field of its own and must not also count as one given with
        // /file:.
        EXPECT_TRUE(parsed.cmd.cmdFiles.empty());
    }
    fs::remove_all(dir);
}

// The path in argv[0] holds both "select" and "exit", so it would show in the result if
// ArgumentsOf passed it on or the parser searched it.
TEST(CommandLineTest, TheProgramsOwnPathIsNoOption) {
    const char* argv[] = {"/opt/select/exit/kestrovan", "/port:7"};
    Args args = kv::ArgumentsOf(2, argv);
    EXPECT_EQ(args, Args{"/port:7"});
    kv::ParsedArguments parsed = kv::ParseArguments(args);
    EXPECT_FALSE(parsed.strError);
    EXPECT_FALSE(parsed.cmd.bSelect);
    EXPECT_FALSE(parsed.cmd.bWantExit);
    EXPECT_EQ(parsed.cmd.nPort, 7);
    // With a count of 0 there is no program name to skip, and the null array must not be read.
    EXPECT_TRUE(kv::ArgumentsOf(0, nullptr).empty());
}

// These options fill parsed.options, not parsed.cmd. A numeric rate sets two fields, the mode 2
// and the limit, while "full" and "auto" set modes 0 and 1.
TEST(CommandLineTest, FrontEndOptionsSetTheInitialValues) {
    kv::ParsedArguments parsed = kv::ParseArguments({"/packet:4096", "/rate:0.1", "/tcp"});
    ASSERT_FALSE(parsed.strError);
    const OptionsValues& o = parsed.options;
    EXPECT_EQ(o.nPacketSize, 4096);
    EXPECT_EQ(o.nRateMode, 2);
    // 0.1 has no exact binary form, so the comparison allows for rounding. It is also close to the
    // lower limit: 0.09 is refused further down.
    EXPECT_FLOAT_EQ(o.fLimitKps, 0.1f);
    EXPECT_TRUE(o.bTcpFallback);
    for (const char* mode : {"full", "auto"}) {
        kv::ParsedArguments m = kv::ParseArguments({std::string("/rate:") + mode});
        ASSERT_FALSE(m.strError);
        EXPECT_EQ(m.options.nRateMode, std::string(mode) == "full" ? 0 : 1);
    }
    // Without /packet: the size is whatever a default OptionsValues holds, so the default is not
    // repeated here.
    EXPECT_EQ(kv::ParseArguments({}).options.nPacketSize, OptionsValues{}.nPacketSize);
}

TEST(CommandLineTest, ConsoleOptionsAndTimeout) {
    kv::ParsedArguments parsed = kv::ParseArguments(
        {"/console", "/savedir:/tmp/in", "/acceptall", "/overwrite", "/timeout:15"});
    ASSERT_FALSE(parsed.strError);
    const kv::CommandLine& cmd = parsed.cmd;
    EXPECT_TRUE(cmd.bConsole);
    EXPECT_EQ(cmd.strSaveDir, "/tmp/in");
    EXPECT_TRUE(cmd.bAcceptAll);
    EXPECT_TRUE(cmd.bOverwrite);
    EXPECT_EQ(cmd.nTimeoutS, 15);
    EXPECT_FALSE(cmd.bHelp);
    EXPECT_FALSE(cmd.bVersion);
    // 15 above and 86400 here are the two ends of the accepted range; 14 and 86401 are refused in
    // the table of bad arguments.
    EXPECT_EQ(kv::ParseArguments({"/timeout:86400"}).cmd.nTimeoutS, 86400);
    // Zero lies outside that range, so it can stand for no timeout given.
    EXPECT_EQ(kv::ParseArguments({}).cmd.nTimeoutS, 0);
}

// The long forms take two dashes and the short ones a single dash; "-help" and "/help" are refused
// as unknown.
TEST(CommandLineTest, ShortHelpAndVersion) {
    for (const char* arg : {"-h", "--help"}) {
        kv::ParsedArguments parsed = kv::ParseArguments({arg});
        EXPECT_FALSE(parsed.strError) << arg;
        EXPECT_TRUE(parsed.cmd.bHelp) << arg;
    }
    for (const char* arg : {"-V", "--version"}) {
        kv::ParsedArguments parsed = kv::ParseArguments({arg});
        EXPECT_FALSE(parsed.strError) << arg;
        EXPECT_TRUE(parsed.cmd.bVersion) << arg;
    }
}

// A repeated /sealed does no harm, and the second /code: is ignored like other repeated values.
TEST(CommandLineTest, SealingOptions) {
    kv::ParsedArguments parsed =
        kv::ParseArguments({"/code:482 177 /sealed", "/sealed", "--new-code", "/code:other"});
    ASSERT_FALSE(parsed.strError) << *parsed.strError;
    EXPECT_EQ(parsed.cmd.strCode, "482 177 /sealed");  // the rest of the argument, as given
    EXPECT_TRUE(parsed.cmd.bSealed);
    EXPECT_TRUE(parsed.cmd.bNewCode);
    const kv::ParsedArguments none = kv::ParseArguments({});
    EXPECT_EQ(none.cmd.strCode, "");
    EXPECT_FALSE(none.cmd.bSealed || none.cmd.bNewCode);
}

// Numeric options are tried just outside their limits, such as 0 and 65536 for a port, and with
// signs, blanks, trailing letters and no digits. Twenty digits must be refused too, not wrapped
// into some valid port. Option names are case-sensitive, and /classic conflicts with the sealing
// options in either order.
TEST(CommandLineTest, BadArgumentsAreRefusedNamingThem) {
    const std::pair<Args, const char*> cases[] = {
        {{"/help"}, "unknown argument \"/help\""},
        {{"/bogus"}, "unknown argument \"/bogus\""},
        {{"file.txt"}, "unknown argument \"file.txt\""},
        {{"/exitfoo"}, "unknown argument \"/exitfoo\""},
        {{"/Exit"}, "unknown argument \"/Exit\""},
        {{"/tcp:"}, "unknown argument \"/tcp:\""},
        {{"-help"}, "unknown argument \"-help\""},
        {{""}, "unknown argument \"\""},
        {{"/exit", "/port:7", "x/sendip:host"}, "unknown argument \"x/sendip:host\""},
        {{"/port:0"}, "/port: needs a port number from 1 to 65535, not \"0\""},
        {{"/port:65536"}, "/port: needs a port number from 1 to 65535, not \"65536\""},
        {{"/port:-1"}, "not \"-1\""},
        {{"/port:+80"}, "not \"+80\""},
        {{"/port: 80"}, "not \" 80\""},
        {{"/port:80x"}, "not \"80x\""},
        {{"/port:abc"}, "not \"abc\""},
        {{"/port:"}, "not \"\""},
        {{"/port:99999999999999999999"}, "not \"99999999999999999999\""},
        {{"/sendip:host:99999"},
         "/sendip: needs a port number from 1 to 65535 after the colon, not \"99999\""},
        {{"/sendip:10.0.0.1:0"}, "/sendip: needs a port number"},
        {{"/sendip:host:"}, "/sendip: needs a port number"},
        {{"/sendip:host:http"}, "not \"http\""},
        {{"/timeout:14"}, "/timeout: needs a number of seconds from 15 to 86400, not \"14\""},
        {{"/timeout:86401"}, "/timeout: needs"},
        {{"/timeout:soon"}, "/timeout: needs"},
        {{"/timeout:"}, "/timeout: needs"},
        {{"/packet:255"}, "/packet: needs a whole number of bytes from 256 to 4096, not \"255\""},
        {{"/packet:4097"}, "/packet:"},
        {{"/packet:1k"}, "/packet:"},
        {{"/packet:"}, "/packet:"},
        {{"/rate:0.09"}, "/rate: needs full, auto or a rate in K/s"},
        {{"/rate:200000000"}, "/rate:"},
        {{"/rate:fast"}, "not \"fast\""},
        {{"/rate:"}, "/rate:"},
        {{"/rate:nan"}, "/rate:"},
        {{"/rate:inf"}, "/rate:"},
        {{"/code:"}, "/code: needs a code, not \"\""},
        {{"/code: - -"}, "/code: needs a code"},
        {{"/classic", "/code:tulip"}, "/classic cannot seal"},
        {{"/sealed", "/classic"}, "/classic cannot seal"},
    };
    for (const auto& [args, message] : cases) {
        SCOPED_TRACE(Joined(args));
        kv::ParsedArguments parsed = kv::ParseArguments(args);
        ASSERT_TRUE(parsed.strError);
        // A row may give just a part of the message, such as the quoted value, so the text is
        // searched and not compared whole.
        EXPECT_NE(parsed.strError->find(message), std::string::npos) << *parsed.strError;
        // The message must fit on one line, whatever argument it quotes.
        EXPECT_EQ(parsed.strError->find('\n'), std::string::npos);
    }
}

// Leading blanks and one sign are skipped, digits are read up to the first other character, and no
// digits give 0. Values beyond int stop at its limits, a case C leaves undefined: "99999999999"
// gives 2147483647.
TEST(CommandLineTest, AtoiLikeReadsLikeCsAtoi) {
    const std::pair<const char*, int> cases[] = {
        {"2600", 2600},
        {"-12x", -12},
        {"  12", 12},
        {"abc", 0},
        {"+77 9", 77},
        {"", 0},
        {"99999999999", 2147483647},
        {"-99999999999", -2147483648},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(kv::AtoiLike(text), value) << text;
}
