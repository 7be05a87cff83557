#include "base/Logger.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

const std::string kStamp = R"([0-9]{4}-[0-9]{2}-[0-9]{2}/[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6})";

Logger g_log("LoggerTest");

} // namespace

TEST(LoggerTest, LineFormat)
{
    testing::internal::CaptureStderr();
    g_log.info("reads %d in %s", 42, "chr1");
    g_log.warn("low coverage");
    g_log.error("bad");
    const std::string err = testing::internal::GetCapturedStderr();
    const std::regex want("^" + kStamp + " LoggerTest INFO :reads 42 in chr1\n" + kStamp +
                          " LoggerTest WARN :low coverage\n" + kStamp + " LoggerTest ERROR:bad\n$");
    EXPECT_TRUE(std::regex_match(err, want)) << err;
}

TEST(LoggerTest, DebugAndTraceAreNotPrinted)
{
    EXPECT_TRUE(g_log.enabled(Logger::kInfo));
    EXPECT_FALSE(g_log.enabled(Logger::kDebug));
    testing::internal::CaptureStderr();
    g_log.debug("hidden %d", 1);
    g_log.trace("hidden");
    g_log.log(Logger::kTrace, "hidden");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(LoggerTest, NullTagAnnouncesItselfAndStaysSilent)
{
    testing::internal::CaptureStderr();
    Logger quiet(nullptr);
    quiet.error("never shown");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_match(err, std::regex("^" + kStamp + " INIT ERROR:Initial logger with NULL tag\\.\n$")))
        << err;
}

TEST(LoggerTest, LongMessagesAreCut)
{
    testing::internal::CaptureStderr();
    g_log.info("%s", std::string(3000, 'y').c_str());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(':' + std::string(1023, 'y') + "\n"), std::string::npos);
}
