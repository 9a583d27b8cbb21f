#include <gtest/gtest.h>

#include "options/CommandLine.h"

TEST(CommandLineTest, OptionsAreFoundAsSubstringsAndValuesEndAtASpace) {
    struct Case {
        const char* line;
        int port;
        const char* sendIp;
        bool select;
        const char* file;
        const char* accept;
        bool exit;
    };
    const Case cases[] = {
        {"", 0, "", false, "", "", false},
        {"/port:2600", 2600, "", false, "", "", false},
        {"/port:-12x", -12, "", false, "", "", false},
        {"/port:  12", 0, "", false, "", "", false},
        {"/port:abc", 0, "", false, "", "", false},
        {"/port:+77 /port:99", 77, "", false, "", "", false},
        {"/exit /sendip:10.0.0.1:2000 /file:/tmp/a b", 0, "10.0.0.1:2000", false, "/tmp/a", "",
         true},
        {"/file:x.bin /select", 0, "", true, "", "", false},
        {"x/sendip:host/exitfoo", 0, "host/exitfoo", false, "", "", true},
        {"/accept:10.1.2.3 /accept:other", 0, "", false, "", "10.1.2.3", false},
        {"/file:", 0, "", false, "", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        CommandLine cmd = kv::ParseCommandLine(c.line);
        EXPECT_EQ(cmd.nPort, c.port);
        EXPECT_EQ(cmd.strSendIp, c.sendIp);
        EXPECT_EQ(cmd.bSelect, c.select);
        EXPECT_EQ(cmd.strCmdFile, c.file);
        EXPECT_EQ(cmd.strAutoAccept, c.accept);
        EXPECT_EQ(cmd.bWantExit, c.exit);
    }
}

TEST(CommandLineTest, TheProgramsOwnPathIsNotSearched) {
    const char* argv[] = {"/opt/select/exit/kestrovan", "/port:7"};
    std::string line = kv::JoinArguments(2, argv);
    EXPECT_EQ(line, "/port:7");
    CommandLine cmd = kv::ParseCommandLine(line);
    EXPECT_FALSE(cmd.bSelect);
    EXPECT_FALSE(cmd.bWantExit);
    EXPECT_EQ(cmd.nPort, 7);
}

TEST(CommandLineTest, FrontEndOptionsSetTheInitialValues) {
    OptionsValues o;
    EXPECT_FALSE(kv::ApplyOptionArguments("/packet:4096 /rate:0.1 /tcp", o));
    EXPECT_EQ(o.nPacketSize, 4096);
    EXPECT_EQ(o.nRateMode, 2);
    EXPECT_FLOAT_EQ(o.fLimitKps, 0.1f);
    EXPECT_TRUE(o.bTcpFallback);
    for (const char* mode : {"full", "auto"}) {
        OptionsValues m;
        EXPECT_FALSE(kv::ApplyOptionArguments(std::string("/rate:") + mode, m));
        EXPECT_EQ(m.nRateMode, std::string(mode) == "full" ? 0 : 1);
    }
}

TEST(CommandLineTest, BadFrontEndValuesAreRefused) {
    for (const char* line : {"/packet:255", "/packet:4097", "/packet:1k", "/packet:", "/rate:0.09",
                             "/rate:200000000", "/rate:fast", "/rate:", "/rate:nan", "/rate:inf"}) {
        OptionsValues o;
        auto error = kv::ApplyOptionArguments(line, o);
        ASSERT_TRUE(error) << line;
        EXPECT_NE(error->find(line[1] == 'p' ? "/packet:" : "/rate:"), std::string::npos);
    }
}

TEST(CommandLineTest, ConsoleOptions) {
    CommandLine cmd =
        kv::ParseCommandLine("/console /savedir:/tmp/in /acceptall /overwrite --help");
    EXPECT_TRUE(cmd.bConsole);
    EXPECT_EQ(cmd.strSaveDir, "/tmp/in");
    EXPECT_TRUE(cmd.bAcceptAll);
    EXPECT_TRUE(cmd.bOverwrite);
    EXPECT_TRUE(cmd.bHelp);
    EXPECT_FALSE(cmd.bVersion);
}
