#pragma once

// What the tests of this area share: the export lines that services.sh
// wrote, and a fixture that trusts its test CA, clears every proxy setting,
// points the object stores and metadata services at the mock with its test
// keys and an empty home directory, for the test (restoring them afterwards).

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

namespace {

// Where the fixture's services.sh keeps its state.
std::string netDir() { return std::string(PEL_BUILD_DIR) + "/net_services"; }

// The export lines services.sh wrote.
const std::map<std::string, std::string>& services()
{
    static const std::map<std::string, std::string> vars = [] {
        std::map<std::string, std::string> out;
        std::ifstream in(netDir() + "/env");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("export ", 0) != 0)
                continue;
            const size_t eq = line.find('=');
            out[line.substr(7, eq - 7)] = line.substr(eq + 1);
        }
        return out;
    }();
    return vars;
}

std::string net(const char* name)
{
    const auto it = services().find(name);
    return it == services().end() ? std::string() : it->second;
}

class NetServices : public testing::Test {
protected:
    void SetUp() override
    {
        if (net("NET_HTTP_URL").empty())
            GTEST_FAIL() << "no services in " << netDir() << "; run tests/net/services.sh start " << netDir();
        saveAndSet("SSL_CERT_FILE", net("NET_CA_FILE").c_str());
        for (const char* v : {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY", "SSL_CERT_DIR", "AWS_PROFILE",
                              "AWS_CONFIG_FILE", "AWS_SHARED_CREDENTIALS_FILE", "AWS_SESSION_TOKEN",
                              "AWS_DEFAULT_REGION", "ALI_PROFILE"})
            saveAndSet(v, nullptr);
        for (const auto& [name, value] : services())
            if (name.rfind("PELORATH_", 0) == 0 || name.rfind("AWS_", 0) == 0) saveAndSet(name, value.c_str());
        saveAndSet("HOME", (net("NET_STORE_DIR") + "/home").c_str());
    }
    void TearDown() override
    {
        for (const auto& [name, value] : saved_)
            value.empty() && !wasSet_[name] ? unsetenv(name.c_str()) : setenv(name.c_str(), value.c_str(), 1);
    }
    void saveAndSet(const std::string& name, const char* value)
    {
        if (!saved_.count(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? old : "";
            wasSet_[name] = old != nullptr;
        }
        value ? setenv(name.c_str(), value, 1) : unsetenv(name.c_str());
    }

    std::map<std::string, std::string> saved_;
    std::map<std::string, bool> wasSet_;
};

} // namespace
