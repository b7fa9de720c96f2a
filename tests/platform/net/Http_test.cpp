#include "platform/net/Http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include "platform/net/UpdateServer.h"
#include "tests/platform/net/ServerdRig.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace net = platform::net;
using net_test::Serverd;
using testing::HasSubstr;
using testing::Not;

namespace {

net::Request Notify(const Serverd& server, std::string body) {
    net::Request request;
    request.method = "POST";
    request.url = server.Url(net::kNotifyPath);
    request.headers = {"Content-Type: application/x-www-form-urlencoded"};
    request.body = std::move(body);
    request.proxy = "";
    return request;
}

net::Request VersionPage(const Serverd& server, std::optional<net::Credentials> credentials) {
    net::Request request;
    request.url = server.Url(net::kVersionPagePath);
    request.basicAuth = std::move(credentials);
    request.proxy = "";
    return request;
}

const net::Credentials kGood{net::kVersionPageUser, net::kVersionPagePassword};

TEST(Http, TheNotificationArrivesAsSentAndTheStatusSequenceIsFollowed) {
    Serverd server({"--notify", "503,503,200"});
    ASSERT_NE(server.Port(), 0);
    const std::string body = "serial=35&7=1&version=0000.0001234&date=20261207120000";
    std::vector<long> statuses;
    for (int i = 0; i < 4; ++i) {
        const net::Response response = net::Fetch(Notify(server, body));
        EXPECT_TRUE(response.Ok()) << response.message;
        statuses.push_back(response.status);
        const std::string line = server.Line();
        if (i == 0) {
            EXPECT_THAT(line, HasSubstr("\"method\":\"POST\""));
            EXPECT_THAT(line, HasSubstr("\"path\":\"/update/telmirato/zr-40/update1/notify\""));
            EXPECT_THAT(line, HasSubstr("\"User-Agent\":\"MiRaTo/2.0 ZR40(c500;\""));
            EXPECT_THAT(line, HasSubstr("\"Content-Type\":\"application/x-www-form-urlencoded\""));
            EXPECT_THAT(line, HasSubstr("\"Content-Length\":\"" + std::to_string(body.size())));
            EXPECT_THAT(line, HasSubstr("\"body\":\"" + body + "\""));
            EXPECT_THAT(line, Not(HasSubstr("Authorization")));
        }
    }
    EXPECT_EQ(statuses, (std::vector<long>{503, 503, 200, 200}));
    EXPECT_EQ(server.Stop(), 0);
}

TEST(Http, TheVersionPageNeedsTheRightCredentialsTheDownloadPageNone) {
    Serverd server;
    EXPECT_EQ(net::Fetch(VersionPage(server, std::nullopt)).status, 401);
    EXPECT_EQ(net::Fetch(VersionPage(server, net::Credentials{"zr-40_norvale", "gate@583"})).status,
              401);
    const net::Response page = net::Fetch(VersionPage(server, kGood));
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, "VerDate=110805&VerName=V07R22C");
    server.Line();
    server.Line();
    EXPECT_THAT(server.Line(),
                HasSubstr("\"Authorization\":\"Basic enItNDBfbm9ydmFsZTpnYXRlQDU4MzA=\""));
    net::Request download;
    download.url = server.Url(net::kDownloadPagePath);
    download.proxy = "";
    const net::Response downloadPage = net::Fetch(download);
    EXPECT_EQ(downloadPage.status, 200);
    EXPECT_THAT(downloadPage.body, HasSubstr("ZR-40"));
}

TEST(Http, ABodyInManyChunksIsReassembledAndACollectedBodyIsBounded) {
    testsupport::TempDir dir;
    std::string page(300000, 'x');
    for (std::size_t i = 0; i < page.size(); i += 97) {
        page[i] = static_cast<char>('a' + i % 26);
    }
    page += "VerName=V07R22C VerDate=120101";
    std::ofstream(dir.Path() / "version.html") << page;
    Serverd server({"--version-file", (dir.Path() / "version.html").string(), "--chunked",
                    "--chunk-size", "1000"});
    std::string joined;
    int pieces = 0;
    const net::Result result = net::Perform(VersionPage(server, kGood), [&](std::string_view c) {
        joined.append(c);
        ++pieces;
        return true;
    });
    EXPECT_TRUE(result.Ok()) << result.message;
    EXPECT_EQ(result.status, 200);
    EXPECT_GT(pieces, 1);
    EXPECT_EQ(joined, page);

    const net::Response bounded = net::Fetch(VersionPage(server, kGood), nullptr, 20479);
    EXPECT_EQ(bounded.error, net::Error::Aborted);
    EXPECT_LE(bounded.body.size(), 20479u);
}

TEST(Http, AStalledOrDroppedAnswerEndsTheRequestWithItsOwnError) {
    Serverd server({"--version", "stall,drop"});
    net::Request request = VersionPage(server, kGood);
    request.limits.stall = std::chrono::seconds(1);
    const net::Response stalled = net::Fetch(request);
    EXPECT_EQ(stalled.error, net::Error::TimedOut) << stalled.message;
    const net::Response dropped = net::Fetch(request);
    EXPECT_EQ(dropped.error, net::Error::ConnectionDropped) << dropped.message;
    EXPECT_EQ(dropped.status, 0);
    EXPECT_THAT(server.Line(), HasSubstr("\"answer\":\"stall\""));
    EXPECT_THAT(server.Line(), HasSubstr("\"answer\":\"drop\""));
    EXPECT_EQ(server.Stop(), 0);
}

TEST(Http, AnotherThreadCancelsARunningRequestAndAllLaterOnes) {
    Serverd server({"--notify", "stall"});
    net::Canceller canceller;
    net::Response response;
    std::thread worker([&] { response = net::Fetch(Notify(server, "a=b"), &canceller); });
    EXPECT_THAT(server.Line(), HasSubstr("\"answer\":\"stall\""));
    canceller.Cancel();
    worker.join();
    EXPECT_EQ(response.error, net::Error::Cancelled);
    EXPECT_EQ(net::Fetch(Notify(server, "a=b"), &canceller).error, net::Error::Cancelled);
    EXPECT_EQ(server.Stop(), 0);
}

TEST(Http, TheProxyFromTheEnvironmentCarriesTheRequest) {
    Serverd proxy;
    const std::string authority = "127.0.0.1:" + std::to_string(proxy.Port());
    testsupport::ScopedEnv http("http_proxy", authority.c_str());
    testsupport::ScopedEnv none("no_proxy", nullptr);
    testsupport::ScopedEnv noneUpper("NO_PROXY", nullptr);
    net::Request request;
    request.method = "POST";
    request.url = net::UpdateServer{"http", "update-server.zr40.invalid", 80}.Url(net::kNotifyPath);
    request.body = "serial=1";
    const net::Response response = net::Fetch(request);
    EXPECT_EQ(response.status, 200) << response.message;
    EXPECT_THAT(proxy.Line(),
                HasSubstr("\"target\":\"http://update-server.zr40.invalid/update/telmirato"));
}

bool RunProgram(std::vector<std::string> words) {
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int status = 0;
    const bool started = posix_spawnp(&pid, argv[0], &quiet, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&quiet);
    return started && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

TEST(Http, HttpsChecksTheServerCertificate) {
    testsupport::TempDir dir;
    const std::string cert = (dir.Path() / "cert.pem").string();
    const std::string key = (dir.Path() / "key.pem").string();
    if (!RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                     "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                     "subjectAltName=IP:127.0.0.1", "-batch"})) {
        GTEST_SKIP() << "openssl could not make a certificate";
    }
    Serverd server({"--tls-cert", cert, "--tls-key", key});
    net::Request request = VersionPage(server, kGood);
    request.url.replace(0, 4, "https");
    EXPECT_EQ(net::Fetch(request).error, net::Error::Tls);
    request.caFile = cert;
    const net::Response page = net::Fetch(request);
    EXPECT_EQ(page.status, 200) << page.message;
    EXPECT_EQ(page.body, "VerDate=110805&VerName=V07R22C");
}

}  // namespace

namespace {

TEST(Serverd, AScriptFileSetsTheAnswersAndABadOneStopsTheServer) {
    testsupport::TempDir dir;
    std::ofstream(dir.Path() / "answers") << "# busy first\nnotify 503,200\r\nversion drop\n";
    Serverd server({"--script", (dir.Path() / "answers").string()});
    EXPECT_EQ(net::Fetch(Notify(server, "a=1")).status, 503);
    EXPECT_EQ(net::Fetch(Notify(server, "a=1")).status, 200);
    EXPECT_EQ(net::Fetch(VersionPage(server, kGood)).error, net::Error::ConnectionDropped);

    std::ofstream(dir.Path() / "bad") << "notify 200,70\n";
    Serverd bad({"--script", (dir.Path() / "bad").string()});
    EXPECT_EQ(bad.Port(), 0);
    EXPECT_EQ(bad.Stop(), 2);
}

}  // namespace
