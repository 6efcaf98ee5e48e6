// Against real servers: tests/program/https_server.py, started here, with certificates made for the occasion.
#include "platform/linux/LinuxHttpsClient.h"

#include "base/Json.h"
#include "fakes/CancelMidway.h"
#include "fakes/RunTask.h"
#include "fakes/TemporaryFolder.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <gmock/gmock.h>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <semaphore>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

std::counting_semaphore<> slowNameMayGo(0);
std::counting_semaphore<> slowNameWasAsked(0);

} // namespace

// Found before the C library's: no name of these tests leaves this computer.
extern "C" int getaddrinfo(const char* name, const char* service, const addrinfo* hints, addrinfo** found) {
    using Function = int(const char*, const char*, const addrinfo*, addrinfo**);
    static Function* const real = reinterpret_cast<Function*>(::dlsym(RTLD_NEXT, "getaddrinfo"));
    const std::string_view asked = name != nullptr ? name : "";
    if (asked.ends_with(".invalid")) {
        return EAI_NONAME;
    }
    if (asked == "slow.test") {
        slowNameWasAsked.release();
        slowNameMayGo.acquire();
        return EAI_AGAIN;
    }
    if (asked.ends_with(".test")) {
        return real("127.0.0.1", service, hints, found);
    }
    return real(name, service, hints, found);
}

namespace orlinth::platform {
namespace {

using namespace asio::experimental::awaitable_operators;
using testing::HasSubstr;
using testing::Not;
using Kind = HttpError::Kind;

/// The servers, as a child process that ends when its standard input is closed.
class Servers {
public:
    Servers() {
        std::array<int, 2> input{};
        std::array<int, 2> output{};
        if (::pipe2(input.data(), O_CLOEXEC) != 0 || ::pipe2(output.data(), O_CLOEXEC) != 0) {
            throw std::runtime_error("no pipe");
        }
        posix_spawn_file_actions_t actions{};
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        ::posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        std::string python = "/usr/bin/python3";
        std::string unbuffered = "-B";
        std::string script = std::string(ORLINTH_TEST_VECTORS) + "/../program/https_server.py";
        std::string folder = folder_.path().string();
        std::array<char*, 5> arguments{python.data(), unbuffered.data(), script.data(), folder.data(), nullptr};
        const int failure = ::posix_spawn(&process_, python.c_str(), &actions, nullptr, arguments.data(), environ);
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(output[1]);
        input_ = input[1];
        if (failure != 0) {
            throw std::runtime_error("python3 does not start");
        }
        std::string line;
        for (char character = 0; ::read(output[0], &character, 1) == 1 && character != '\n';) {
            line += character;
        }
        ::close(output[0]);
        addresses_ = parseJson(line);
    }
    Servers(const Servers&) = delete;
    Servers& operator=(const Servers&) = delete;
    ~Servers() {
        ::close(input_);
        int status = 0;
        ::waitpid(process_, &status, 0);
        EXPECT_EQ(status, 0) << "the servers ended badly";
    }

    [[nodiscard]] std::string authority() const { return addresses_.at("ca").get<std::string>(); }
    [[nodiscard]] std::string portOf(const char* server) const {
        return std::to_string(addresses_.at(server).get<int>());
    }
    [[nodiscard]] std::string url(const char* server, const std::string& path, const std::string& host = "127.0.0.1",
                                  const std::string& scheme = "https") const {
        return scheme + "://" + host + ":" + portOf(server) + path;
    }

private:
    fakes::TemporaryFolder folder_;
    pid_t process_ = -1;
    int input_ = -1;
    Json addresses_;
};

/// Sets a variable of the environment, or removes it, and puts back what was there.
class Variable {
public:
    Variable(const char* name, const char* value) : name_(name) {
        if (const char* before = std::getenv(name)) {
            before_ = before;
        }
        value != nullptr ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    Variable(const Variable&) = delete;
    Variable& operator=(const Variable&) = delete;
    ~Variable() { before_ ? ::setenv(name_, before_->c_str(), 1) : ::unsetenv(name_); }

private:
    const char* name_;
    std::optional<std::string> before_;
};

HttpRequest requestTo(std::string url, Seconds timeout = 20s) {
    HttpRequest request;
    request.url = std::move(url);
    request.timeout = timeout;
    request.headers.emplace_back("Authorization", SecretBytes(asBytes("Bearer very-secret")));
    request.headers.emplace_back("Content-Type", SecretBytes(asBytes("text/plain; charset=UTF-8")));
    request.body = SecretBytes(asBytes("hidden=word&x=1"));
    return request;
}

Task<> postAndForget(HttpsClient& client, HttpRequest request) {
    static_cast<void>(co_await client.post(std::move(request)));
}

std::size_t openDescriptors() {
    const std::filesystem::directory_iterator entries("/proc/self/fd");
    return static_cast<std::size_t>(std::distance(begin(entries), end(entries)));
}

class LinuxHttpsClientTest : public testing::Test {
protected:
    static void SetUpTestSuite() { servers = std::make_unique<Servers>(); }
    static void TearDownTestSuite() { servers.reset(); }

    HttpResponse post(HttpRequest request) { return fakes::runTask(context, client.post(std::move(request))); }

    /// The failure of a request; what was asked in confidence is not in its text.
    HttpError failure(HttpRequest request) { return failureOf(client, std::move(request)); }
    HttpError failureOf(HttpsClient& ofClient, HttpRequest request) {
        return failureOn(context, ofClient, std::move(request));
    }
    static HttpError failureOn(asio::io_context& onContext, HttpsClient& ofClient, HttpRequest request) {
        try {
            const HttpResponse response = fakes::runTask(onContext, ofClient.post(std::move(request)));
            ADD_FAILURE() << "an answer came: " << response.status;
        } catch (const HttpError& error) {
            EXPECT_FALSE(error.description().empty());
            EXPECT_THAT(error.description(), Not(HasSubstr("very-secret")));
            EXPECT_THAT(error.description(), Not(HasSubstr("hidden=word")));
            return error;
        }
        return {Kind::other, "nothing was thrown"};
    }

    static std::unique_ptr<Servers> servers;
    Variable noProxy{"https_proxy", nullptr};
    Variable noProxyEither{"HTTPS_PROXY", nullptr};
    Variable noGeneralProxy{"ALL_PROXY", nullptr};
    Variable noBundle{"CURL_CA_BUNDLE", nullptr};
    Variable noFolder{"SSL_CERT_DIR", nullptr};
    Variable trusted{"SSL_CERT_FILE", servers->authority().c_str()};
    asio::io_context context;
    LinuxHttpsClient client{context};
};

std::unique_ptr<Servers> LinuxHttpsClientTest::servers;

TEST_F(LinuxHttpsClientTest, SendsTheRequestAsItIsAndReturnsTheAnswer) {
    for (const char* host : {"127.0.0.1", "localhost"}) {
        const HttpResponse response = post(requestTo(servers->url("good", "/echo/a%20b?c=d", host)));
        EXPECT_EQ(response.status, 200);
        const Json seen = parseJson(response.body);
        EXPECT_EQ(seen.at("method"), "POST");
        EXPECT_EQ(seen.at("path"), "/echo/a%20b?c=d");
        EXPECT_EQ(seen.at("body"), "hidden=word&x=1");
        EXPECT_EQ(seen.at("headers").at("authorization"), "Bearer very-secret");
        EXPECT_EQ(seen.at("headers").at("content-type"), "text/plain; charset=UTF-8");
        EXPECT_FALSE(seen.at("headers").contains("expect"));
        EXPECT_FALSE(seen.at("headers").contains("accept-encoding"));
    }
}

TEST_F(LinuxHttpsClientTest, SendsAnEmptyBodyAndAnEmptyHeader) {
    HttpRequest request = requestTo(servers->url("good", "/echo"));
    request.body = SecretBytes();
    request.headers.emplace_back("X-Empty", SecretBytes());
    const Json seen = parseJson(post(std::move(request)).body);
    EXPECT_EQ(seen.at("body"), "");
    EXPECT_EQ(seen.at("headers").at("content-length"), "0");
    EXPECT_EQ(seen.at("headers").at("x-empty"), "");
}

TEST_F(LinuxHttpsClientTest, ReturnsEveryStatusAsAnAnswer) {
    for (const int status : {201, 400, 401, 404, 500, 503}) {
        const HttpResponse response = post(requestTo(servers->url("good", "/status/" + std::to_string(status))));
        EXPECT_EQ(response.status, status);
        EXPECT_EQ(toText(response.body), "as asked");
    }
}

TEST_F(LinuxHttpsClientTest, ReturnsTheServersTime) {
    const auto date = [this](const std::string& path) { return post(requestTo(servers->url("good", path))).date; };
    EXPECT_EQ(date("/date/Sun,_06_Nov_1994_08:49:37_GMT"), EpochMilliseconds(784111777s)) << "RFC 9110 §5.6.7";
    EXPECT_EQ(date("/date/soon"), std::nullopt);
    EXPECT_EQ(date("/date/Fri,_01_Jan_99999_00:00:00_GMT"), std::nullopt);
    EXPECT_EQ(date("/date/" + std::string(200, '_') + "06_Nov_1994"), std::nullopt);
    EXPECT_EQ(date("/status/204"), std::nullopt);
    EXPECT_EQ(date("/hints"), std::nullopt) << "what came before the answer does not count";
}

TEST_F(LinuxHttpsClientTest, DoesNotFollowARedirect) {
    const HttpResponse response = post(requestTo(servers->url("good", "/redirect")));
    EXPECT_EQ(response.status, 302);
    EXPECT_EQ(toText(response.body), "elsewhere");
}

TEST_F(LinuxHttpsClientTest, RefusesACertificateForAnotherHost) {
    EXPECT_EQ(failure(requestTo(servers->url("wrong_host", "/echo"))).kind(), Kind::untrusted);
}

TEST_F(LinuxHttpsClientTest, RefusesACertificateOfAnUnknownAuthority) {
    EXPECT_EQ(failure(requestTo(servers->url("untrusted", "/echo"))).kind(), Kind::untrusted);
}

TEST_F(LinuxHttpsClientTest, RefusesAnExpiredCertificate) {
    EXPECT_EQ(failure(requestTo(servers->url("expired", "/echo"))).kind(), Kind::untrusted);
}

TEST_F(LinuxHttpsClientTest, RefusesAServerThatSpeaksNoTls) {
    EXPECT_EQ(failure(requestTo(servers->url("plain", "/echo"))).kind(), Kind::untrusted);
}

TEST_F(LinuxHttpsClientTest, TrustsTheSystemsCertificatesAloneUnlessToldOtherwise) {
    const Variable none("SSL_CERT_FILE", nullptr);
    LinuxHttpsClient plainClient(context);
    EXPECT_EQ(failureOf(plainClient, requestTo(servers->url("good", "/echo"))).kind(), Kind::untrusted);
}

TEST_F(LinuxHttpsClientTest, TrustsTheBundleOfTheEnvironment) {
    const Variable none("SSL_CERT_FILE", nullptr);
    const Variable bundle("CURL_CA_BUNDLE", servers->authority().c_str());
    LinuxHttpsClient bundleClient(context);
    const HttpResponse response =
        fakes::runTask(context, bundleClient.post(requestTo(servers->url("good", "/status/204"))));
    EXPECT_EQ(response.status, 204);
}

TEST_F(LinuxHttpsClientTest, TakesAMissingCertificateFileForUntrusted) {
    const Variable missing("SSL_CERT_FILE", "/nowhere/at/all.pem");
    LinuxHttpsClient badClient(context);
    EXPECT_EQ(failureOf(badClient, requestTo(servers->url("good", "/echo"))).kind(), Kind::untrusted);
}

TEST_F(LinuxHttpsClientTest, EndsAtItsTimeLimitWhereTheServerStalls) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failure(requestTo(servers->url("good", "/stall"), 300ms)).kind(), Kind::timedOut);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took.count(), 0.29);
    EXPECT_LT(took.count(), 4);
}

TEST_F(LinuxHttpsClientTest, TakesALimitOfZeroForTheShortestOne) {
    EXPECT_EQ(failure(requestTo(servers->url("good", "/stall"), 0s)).kind(), Kind::timedOut);
}

TEST_F(LinuxHttpsClientTest, EndsAtItsTimeLimitWhereANameIsNotResolved) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failure(requestTo("https://slow.test/", 300ms)).kind(), Kind::timedOut);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took.count(), 4) << "it waited for the resolver";
    slowNameWasAsked.acquire();
    slowNameMayGo.release();
}

TEST_F(LinuxHttpsClientTest, TakesAConnectionThatEndsWithoutAnAnswerForLost) {
    for (const char* path : {"/drop", "/reset", "/partial"}) {
        EXPECT_EQ(failure(requestTo(servers->url("good", path))).kind(), Kind::connectionLost) << path;
    }
}

TEST_F(LinuxHttpsClientTest, TakesAConnectionThatBreaksInTheHandshakeForLost) {
    EXPECT_EQ(failure(requestTo(servers->url("breaks_in_handshake", "/echo"))).kind(), Kind::connectionLost);
}

TEST_F(LinuxHttpsClientTest, ReportsARefusedConnection) {
    // bound and not listening: nobody else gets the port meanwhile
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(socket, reinterpret_cast<const sockaddr*>(&address), length);
    ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string url = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
    EXPECT_EQ(failure(requestTo(url)).kind(), Kind::cannotConnect);
    ::close(socket);
}

TEST_F(LinuxHttpsClientTest, ReportsANameThatDoesNotResolve) {
    EXPECT_EQ(failure(requestTo("https://nobody.invalid/")).kind(), Kind::cannotFindHost);
}

TEST_F(LinuxHttpsClientTest, ReportsAComputerWithoutANetwork) {
    constexpr int mayNot = 77;
    const pid_t child = ::fork();
    if (child == 0) {
        if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
            ::_exit(mayNot);
        }
        asio::io_context offlineContext;
        LinuxHttpsClient offline(offlineContext);
        ::_exit(static_cast<int>(failureOn(offlineContext, offline, requestTo("https://192.0.2.1/")).kind()));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == mayNot) {
        GTEST_SKIP() << "no network of one's own is allowed here";
    }
    EXPECT_EQ(static_cast<Kind>(WEXITSTATUS(status)), Kind::notConnected);
}

TEST_F(LinuxHttpsClientTest, ReportsAnAnswerThatIsNotHttpAsNoStatus) {
    EXPECT_EQ(post(requestTo(servers->url("good", "/nothttp"))).status, 0);
}

TEST_F(LinuxHttpsClientTest, AllowsPlainHttpToThisComputerAlone) {
    for (const char* host : {"127.0.0.1", "localhost", "LocalHost", "127.1", "0x7f000001", "127.0.0.1"}) {
        EXPECT_EQ(post(requestTo(servers->url("plain", "/status/200", host, "http"))).status, 200) << host;
    }
    for (const char* url :
         {"http://192.0.2.1/", "http://push.test/", "http://localhost.push.test/", "http://128.0.0.1/",
          "http://127.0.0.1.push.test/", "http://[::2]/", "http://[::ffff:192.0.2.1]/", "http://localhost:1@push.test/",
          "http://push.test/127.0.0.1", "http://push.test#@localhost/"}) {
        EXPECT_EQ(failure(requestTo(url)).kind(), Kind::invalidURL) << url;
    }
}

TEST_F(LinuxHttpsClientTest, TakesTheIPv6LoopbackForThisComputer) {
    // Nothing listens there: it is not the URL that is refused.
    EXPECT_NE(failure(requestTo("http://[::1]:1/")).kind(), Kind::invalidURL);
}

TEST_F(LinuxHttpsClientTest, RefusesWhatIsNoHttpsAddress) {
    for (const std::string& url :
         {std::string(), std::string("fcm.test"), std::string("ftp://127.0.0.1/"), std::string("file:///etc/hostname"),
          std::string("gopher://localhost/"), std::string("https://"), std::string("https://a b/"),
          std::string("unknown://x/"), std::string("https://user:word@push.test/"),
          std::string("https://push.test\0/", 20)}) {
        EXPECT_EQ(failure(requestTo(url)).kind(), Kind::invalidURL) << url;
    }
}

TEST_F(LinuxHttpsClientTest, RefusesAHeaderThatWouldBecomeTwo) {
    HttpRequest request = requestTo(servers->url("good", "/echo"));
    request.headers.emplace_back("X-One", SecretBytes(asBytes("1\r\nX-Two: 2")));
    EXPECT_EQ(failure(std::move(request)).kind(), Kind::other);
}

TEST_F(LinuxHttpsClientTest, TakesInAnAnswerOfTheLargestSizeAndNoMore) {
    constexpr std::size_t most = HttpsClient::maxResponseBytes;
    EXPECT_EQ(post(requestTo(servers->url("good", "/big/" + std::to_string(most)))).body.size(), most);
    EXPECT_EQ(failure(requestTo(servers->url("good", "/big/" + std::to_string(most + 1)))).kind(), Kind::tooLarge);
}

TEST_F(LinuxHttpsClientTest, HonoursTheProxyOfTheEnvironment) {
    const Variable proxy("https_proxy", servers->url("proxy", "", "127.0.0.1", "http").c_str());
    // No such name is ever resolved here, and port 443 is not the server's: only the proxy knows the way.
    EXPECT_EQ(post(requestTo("https://push.test/status/202")).status, 202);
    EXPECT_EQ(failure(requestTo("https://other.test/status/202")).kind(), Kind::untrusted) << "checked behind it too";
}

TEST_F(LinuxHttpsClientTest, TellsAProxyThatRefusesFromOneThatCannotConnect) {
    const Variable proxy("https_proxy", servers->url("proxy", "", "127.0.0.1", "http").c_str());
    EXPECT_EQ(failure(requestTo("https://forbidden.test/")).kind(), Kind::other);
    EXPECT_EQ(failure(requestTo("https://unreachable.test/")).kind(), Kind::cannotConnect);
    const Variable unknown("https_proxy", "http://nobody.invalid:3128");
    EXPECT_EQ(failure(requestTo("https://push.test/")).kind(), Kind::cannotFindHost);
}

TEST_F(LinuxHttpsClientTest, ReachesThisComputerWithoutAProxy) {
    const Variable proxy("https_proxy", "http://nobody.invalid:3128");
    const Variable plainProxy("http_proxy", "http://nobody.invalid:3128");
    EXPECT_EQ(post(requestTo(servers->url("good", "/status/200"))).status, 200);
    EXPECT_EQ(post(requestTo(servers->url("plain", "/status/200", "127.0.0.1", "http"))).status, 200);
}

TEST_F(LinuxHttpsClientTest, EndsAtOnceWhenItIsCancelled) {
    ASSERT_EQ(post(requestTo(servers->url("good", "/status/200"))).status, 200); // the first opens what all share
    const std::size_t before = openDescriptors();
    asio::cancellation_signal signal;
    std::optional<std::exception_ptr> end;
    spawn(context.get_executor(), postAndForget(client, requestTo(servers->url("good", "/stall"))), signal.slot(),
          [&end](std::exception_ptr error) { end = std::move(error); });
    context.run_for(std::chrono::milliseconds(200)); // somewhere in the middle; where does not matter
    ASSERT_FALSE(end.has_value());
    signal.emit(asio::cancellation_type::terminal);
    context.run_for(std::chrono::seconds(5));
    EXPECT_TRUE(context.stopped()) << "something is left";
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(fakes::isCancelled(*end));
    EXPECT_EQ(openDescriptors(), before) << "the connection stays open";
    context.restart();
    EXPECT_EQ(post(requestTo(servers->url("good", "/status/200"))).status, 200) << "the next one is not affected";
}

TEST_F(LinuxHttpsClientTest, EndsAtOnceWhenItIsCancelledBeforeItsFirstStep) {
    EXPECT_TRUE(fakes::isCancelled(
        fakes::cancelMidway(context, postAndForget(client, requestTo(servers->url("good", "/stall"))))));
}

TEST_F(LinuxHttpsClientTest, EndsAtOnceWhenItIsCancelledWhileANameIsResolved) {
    asio::cancellation_signal signal;
    std::optional<std::exception_ptr> end;
    spawn(context.get_executor(), postAndForget(client, requestTo("https://slow.test/")), signal.slot(),
          [&end](std::exception_ptr error) { end = std::move(error); });
    while (!slowNameWasAsked.try_acquire()) {
        context.run_one_for(std::chrono::milliseconds(10));
    }
    signal.emit(asio::cancellation_type::terminal);
    context.run_for(std::chrono::seconds(5));
    EXPECT_TRUE(end && fakes::isCancelled(*end));
    slowNameMayGo.release();
}

Task<> severalAtOnce(HttpsClient& client, std::string stall, std::string first, std::string second) {
    Task<HttpResponse> one = client.post(requestTo(std::move(first)));
    Task<HttpResponse> two = client.post(requestTo(std::move(second)));
    Task<> held = postAndForget(client, requestTo(std::move(stall)));
    const auto answers = co_await ((std::move(one) && std::move(two)) || std::move(held));
    EXPECT_EQ(answers.index(), 0U);
    const auto& [a, b] = std::get<0>(answers);
    EXPECT_EQ(a.status, 201);
    EXPECT_EQ(b.status, 202);
}

TEST_F(LinuxHttpsClientTest, CarriesSeveralRequestsAtOnceAndNoneWaitsForAnother) {
    fakes::runTask(context, severalAtOnce(client, servers->url("good", "/stall"), servers->url("good", "/status/201"),
                                          servers->url("good", "/status/202")));
}

TEST_F(LinuxHttpsClientTest, IsUsedFromSeveralThreads) {
    struct Client {
        explicit Client(Executor own) : queue(std::move(own)) {}
        Executor queue;
        asio::cancellation_signal signal;
    };
    constexpr int requests = 24;
    std::atomic<int> right{0};
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < requests; ++i) {
        clients.push_back(std::make_unique<Client>(asio::make_strand(context)));
        const bool cancelled = i % 3 == 0;
        const char* path = cancelled ? "/stall" : "/status/200";
        spawn(clients.back()->queue, postAndForget(client, requestTo(servers->url("good", path))),
              clients.back()->signal.slot(), [&right, cancelled](const std::exception_ptr& error) {
                  right += (cancelled ? fakes::isCancelled(error) : !error) ? 1 : 0;
              });
    }
    asio::steady_timer later(context, std::chrono::milliseconds(300));
    later.async_wait([&clients](std::error_code) {
        for (std::size_t i = 0; i < clients.size(); i += 3) {
            Client* one = clients[i].get();
            asio::post(one->queue, [&signal = one->signal] { signal.emit(asio::cancellation_type::terminal); });
        }
    });
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([this] { context.run(); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(right.load(), requests);
}

TEST_F(LinuxHttpsClientTest, MayGoWhileARequestIsUnderWay) {
    auto ownContext = std::make_unique<asio::io_context>();
    auto ownClient = std::make_unique<LinuxHttpsClient>(*ownContext);
    bool ended = false;
    spawn(ownContext->get_executor(), postAndForget(*ownClient, requestTo(servers->url("good", "/stall"))),
          [&ended](const std::exception_ptr&) { ended = true; });
    ownContext->run_for(std::chrono::milliseconds(100));
    ownClient.reset();
    ownContext.reset(); // what is under way goes with the context, as when the program is stopped hard
    EXPECT_FALSE(ended);
}

} // namespace
} // namespace orlinth::platform
