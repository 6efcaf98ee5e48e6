#include "OrlinthCore/Sending/FcmWake.h"

#include "base/Base64.h"
#include "base/Json.h"
#include "fakes/CancelMidway.h"
#include "fakes/TestRsaKey.h"
#include "fakes/World.h"
#include "platform/Spawn.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <gmock/gmock.h>

namespace orlinth {
namespace {

using namespace asio::experimental::awaitable_operators;
using fakes::FakeHttpsClient;
using platform::HttpError;
using platform::HttpResponse;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using testing::Pair;
using testing::StartsWith;
using Case = FcmWake::Error::Case;
using Kind = HttpError::Kind;

constexpr std::int64_t startSeconds = 1767225600; // 2026-01-01T00:00:00Z, where the tests' clock begins
const std::string grant = "grant_type=urn:ietf:params:oauth:grant-type:jwt-bearer&assertion=";

std::string tokenReply(std::string_view token = "ya29.a0-token", std::int64_t expiresIn = 3599) {
    return compactJson(Json{{"access_token", token}, {"expires_in", expiresIn}, {"token_type", "Bearer"}});
}

std::string fromBase64url(std::string text) {
    EXPECT_EQ(text.find_first_of("=+/"), std::string::npos) << text;
    std::ranges::replace(text, '-', '+');
    std::ranges::replace(text, '_', '/');
    text.append((4 - text.size() % 4) % 4, '=');
    return toText(base64Decode(text).value());
}

std::vector<std::string> partsOf(const std::string& jwt) {
    const std::size_t first = jwt.find('.');
    const std::size_t second = jwt.find('.', first + 1);
    return {jwt.substr(0, first), jwt.substr(first + 1, second - first - 1), jwt.substr(second + 1)};
}

class FcmWakeTest : public testing::Test {
protected:
    static constexpr const char* keyFile = "/home/ann/.local/share/Orlinth/firebase-service-account.json";

    FcmWakeTest() { putAccount(fakes::serviceAccountJson(fakes::TestRsaKey::shared())); }

    void putAccount(const std::string& json) { world.files.put(keyFile, json); }
    /// The account with one member changed.
    void putAccountWith(const char* key, const std::string& value) {
        Json account = parseJson(fakes::serviceAccountJson(fakes::TestRsaKey::shared()));
        account[key] = value;
        putAccount(compactJson(account));
    }
    FcmWake::System parts() {
        return {.files = world.files, .clock = world.clock, .https = world.https, .queues = world.queues};
    }
    std::unique_ptr<FcmWake> make() { return std::make_unique<FcmWake>(parts(), keyFile, "https://push.example"); }

    FcmWake::Error constructionFailure(const platform::Path& path) {
        try {
            const FcmWake wake(parts(), path);
        } catch (const FcmWake::Error& error) {
            return error;
        }
        throw std::logic_error("nothing was thrown");
    }
    template <typename E = FcmWake::Error>
    E failure(FcmWake& wake, const std::string& token = "push-token") {
        return world.failure<E>(wake.sendWake(token));
    }
    /// Notes when a request comes, and then answers or fails.
    void willFailAt(std::vector<double>& instants, Kind kind, const std::string& text) {
        world.https.willFail(kind, text);
        noteInstant(instants);
    }
    void noteInstant(std::vector<double>& instants) {
        world.https.answers.back() = [this, &instants, next = world.https.answers.back()](const auto& seen) {
            instants.push_back(world.clock.elapsed());
            return next(seen);
        };
    }
    void pass(Seconds time) { world.run(sleepFor(world.clock, time)); }
    static Task<> sleepFor(platform::Clock& clock, Seconds time) { co_await clock.sleep(time); }
    Task<HttpResponse> answerLate(Seconds time, std::string body) {
        co_await world.clock.sleep(time);
        co_return HttpResponse{.status = 200, .body = toBytes(body)};
    }
    static Task<HttpResponse> echoAssertion(std::string body) {
        co_return HttpResponse{.status = 400, .body = toBytes("assertion " + body.substr(grant.size()))};
    }
    static Task<> wakeThrice(FcmWake& wake) {
        Task<> a = wake.sendWake("a");
        Task<> b = wake.sendWake("b");
        Task<> c = wake.sendWake("c");
        co_await (std::move(a) && std::move(b) && std::move(c));
    }
    std::string jwtOf(std::size_t request) { return world.https.requests.at(request).body.substr(grant.size()); }

    fakes::World world;
};

// --- The key file ---

TEST_F(FcmWakeTest, LooksForItsKeyFileInTheUsersData) {
    EXPECT_EQ(FcmWake::defaultServiceAccountURL(world.system.directories), keyFile);
}

TEST_F(FcmWakeTest, SaysWhereTheKeyFileIsMissing) {
    const FcmWake::Error error = constructionFailure("/elsewhere/account.json");
    EXPECT_EQ(error.which(), Case::serviceAccountMissing);
    EXPECT_EQ(error.description(), "service account JSON missing at /elsewhere/account.json");
}

TEST_F(FcmWakeTest, ReportsAKeyFileThatCannotBeRead) {
    world.files.putFolder("/folder");
    const FcmWake::Error folder = constructionFailure("/folder");
    EXPECT_EQ(folder.which(), Case::serviceAccountMalformed);
    EXPECT_THAT(folder.description(), StartsWith("service account JSON malformed: "));
    world.files.addFault({.operation = fakes::Operation::read, .errorNumber = EIO});
    EXPECT_EQ(constructionFailure(keyFile).description(), "service account JSON malformed: Input/output error");
}

TEST_F(FcmWakeTest, ReportsAKeyFileThatIsMalformed) {
    for (const std::string& text : {std::string(), std::string("no JSON"), std::string(R"({"project_id":"p"})"),
                                    std::string((1 << 20) + 1, ' ')}) {
        putAccount(text);
        const FcmWake::Error error = constructionFailure(keyFile);
        EXPECT_EQ(error.which(), Case::serviceAccountMalformed);
        EXPECT_THAT(error.description(), StartsWith("service account JSON malformed: "));
    }
}

TEST_F(FcmWakeTest, TouchesNoNetworkWhenItIsMade) {
    static_cast<void>(make());
    EXPECT_TRUE(world.https.requests.empty());
}

// --- The two requests ---

TEST_F(FcmWakeTest, TradesASignedClaimForAToken) {
    world.https.willAnswer(200, tokenReply());
    world.https.willAnswer(200, "{}");
    const auto wake = make();
    world.run(wake->sendWake("push-token"));

    const FakeHttpsClient::Seen& request = world.https.requests.at(0);
    EXPECT_EQ(request.url, "https://oauth.example/token");
    EXPECT_THAT(request.headers, ElementsAre(Pair("Content-Type", "application/x-www-form-urlencoded")));
    EXPECT_EQ(request.timeout, 60s);
    ASSERT_THAT(request.body, StartsWith(grant));
    const std::vector<std::string> parts = partsOf(jwtOf(0));
    EXPECT_EQ(fromBase64url(parts[0]), R"({"alg":"RS256","kid":"key-1","typ":"JWT"})");
    EXPECT_EQ(fromBase64url(parts[1]),
              R"({"aud":"https://oauth.example/token","exp":1767229200,"iat":1767225600,)"
              R"("iss":"push@orlinth-test.example","scope":"https://www.googleapis.com/auth/firebase.messaging"})");
    EXPECT_TRUE(fakes::TestRsaKey::shared().verifies(parts[0] + "." + parts[1], fromBase64url(parts[2])));
}

TEST_F(FcmWakeTest, PostsTheMessageWithTheToken) {
    world.https.willAnswer(200, tokenReply());
    world.https.willAnswer(200, "{}");
    const auto wake = make();
    world.run(wake->sendWake("push-\"token\"/1"));

    ASSERT_EQ(world.https.requests.size(), 2U);
    const FakeHttpsClient::Seen& request = world.https.requests.at(1);
    EXPECT_EQ(request.url, "https://push.example/v1/projects/orlinth-test/messages:send");
    EXPECT_THAT(request.headers, ElementsAre(Pair("Authorization", "Bearer ya29.a0-token"),
                                             Pair("Content-Type", "application/json; charset=UTF-8")));
    EXPECT_EQ(request.timeout, 4s);
    EXPECT_EQ(request.body,
              R"({"message":{"android":{"priority":"high"},"data":{"wake":"1"},"token":"push-\"token\"/1"}})");
}

TEST_F(FcmWakeTest, UsesThePublicServiceUnlessToldOtherwise) {
    world.https.willAnswer(200, tokenReply());
    world.https.willAnswer(200, "{}");
    FcmWake wake(parts(), keyFile);
    world.run(wake.sendWake("push-token"));
    EXPECT_EQ(world.https.requests.at(1).url, "https://fcm.googleapis.com/v1/projects/orlinth-test/messages:send");
}

TEST_F(FcmWakeTest, KeepsAProjectNameInsideItsPartOfTheAddress) {
    putAccountWith("project_id", "a/../b?c#d é-._~");
    world.https.willAnswer(200, tokenReply());
    world.https.willAnswer(200, "{}");
    const auto wake = make();
    world.run(wake->sendWake("push-token"));
    EXPECT_EQ(world.https.requests.at(1).url,
              "https://push.example/v1/projects/a%2F..%2Fb%3Fc%23d%20%C3%A9-._~/messages:send");
}

TEST_F(FcmWakeTest, DropsTheFractionOfTheSecond) {
    pass(1999ms);
    world.https.willAnswer(400, "");
    const auto wake = make();
    failure(*wake);
    EXPECT_EQ(parseJson(fromBase64url(partsOf(jwtOf(0))[1])).at("iat"), startSeconds + 1);
}

TEST_F(FcmWakeTest, WritesBase64urlWhateverTheBytes) {
    for (const char* id : {"a", "ab", "abc", "?x?y?z>>>~~~", "ÿÿÿþþþ"}) {
        putAccountWith("private_key_id", id);
        world.https.willAnswer(400, "");
        const auto wake = make();
        failure(*wake);
        const std::string jwt = jwtOf(world.https.requests.size() - 1);
        EXPECT_EQ(jwt.find_first_of("=+/"), std::string::npos);
        EXPECT_EQ(parseJson(fromBase64url(partsOf(jwt)[0])).at("kid"), id);
    }
}

// --- The key ---

TEST_F(FcmWakeTest, ReportsAKeyThatIsNotBase64) {
    putAccountWith("private_key", "-----BEGIN PRIVATE KEY-----\n!?\n-----END PRIVATE KEY-----\n");
    const auto wake = make();
    const FcmWake::Error error = failure(*wake);
    EXPECT_EQ(error.which(), Case::privateKeyImport);
    EXPECT_EQ(error.description(), "RSA private key import failed: PEM body not valid base64");
    EXPECT_TRUE(world.https.requests.empty());
}

TEST_F(FcmWakeTest, ReportsAKeyThatIsNoPkcs8) {
    putAccountWith("private_key", "MAA=");
    const auto wake = make();
    EXPECT_EQ(failure(*wake).description(), "RSA private key import failed: expected tag 0x2 at 2");
}

TEST_F(FcmWakeTest, ReportsAKeyThatTheLibraryRefuses) {
    putAccountWith("private_key", base64Encode(Bytes{std::byte{0x30}, std::byte{6}, std::byte{2}, std::byte{0},
                                                     std::byte{0x30}, std::byte{0}, std::byte{4}, std::byte{0}}));
    const auto wake = make();
    const FcmWake::Error error = failure(*wake);
    EXPECT_EQ(error.which(), Case::privateKeyImport);
    EXPECT_GT(error.description().size(), std::string_view("RSA private key import failed: ").size());
}

/// One value of DER (X.690 §8.1), of up to 65535 bytes.
Bytes derValue(unsigned tag, const Bytes& content) {
    Bytes value{std::byte(tag), std::byte{0x82}, std::byte(content.size() >> 8U), std::byte(content.size() & 0xFFU)};
    value.insert(value.end(), content.begin(), content.end());
    return value;
}

Bytes joined(const std::vector<Bytes>& pieces) {
    Bytes whole;
    for (const Bytes& piece : pieces) {
        whole.insert(whole.end(), piece.begin(), piece.end());
    }
    return whole;
}

/// A key in PKCS#8 that has everything, but with a modulus of 2048 bits that is even, as no product of two odd primes
/// is: it can be read, and nothing can be computed with it.
std::string keyThatCannotSign() {
    const auto number = [](unsigned value) { return derValue(2, {std::byte(value)}); };
    Bytes modulus(257);
    modulus[1] = std::byte{0x80};
    const Bytes pkcs1 = derValue(0x30, joined({number(0), derValue(2, modulus), number(3), number(3), number(3),
                                               number(5), number(1), number(1), number(1)}));
    return base64Encode(derValue(0x30, joined({number(0), derValue(0x30, {}), derValue(4, pkcs1)})));
}

TEST_F(FcmWakeTest, ReportsAKeyThatCannotSign) {
    putAccountWith("private_key", keyThatCannotSign());
    const auto wake = make();
    const FcmWake::Error error = failure(*wake);
    EXPECT_EQ(error.which(), Case::sign);
    EXPECT_THAT(error.description(), StartsWith("JWT sign failed: "));
    EXPECT_GT(error.description().size(), std::string_view("JWT sign failed: ").size());
    EXPECT_TRUE(world.https.requests.empty());
}

// --- The token ---

TEST_F(FcmWakeTest, ReportsWhatTheTokenEndpointRefuses) {
    world.https.willAnswer(400, R"({"error":"invalid_grant"})");
    const auto wake = make();
    const FcmWake::Error error = failure(*wake);
    EXPECT_EQ(error.which(), Case::oauthHTTP);
    EXPECT_EQ(error.status(), 400);
    EXPECT_EQ(error.description(), R"(OAuth2 HTTP 400: {"error":"invalid_grant"})");
    EXPECT_EQ(world.https.requests.size(), 1U);
}

TEST_F(FcmWakeTest, TakesEveryStatusOutsideTheTwoHundredsForARefusalOfTheToken) {
    for (const int status : {199, 300, 302, 404, 500, 503}) {
        world.https.willAnswer(status, "no");
        const auto wake = make();
        EXPECT_EQ(failure(*wake).description(), "OAuth2 HTTP " + std::to_string(status) + ": no");
    }
    for (const int status : {200, 201, 299}) {
        world.https.willAnswer(status, tokenReply());
        world.https.willAnswer(status, "");
        const auto wake = make();
        EXPECT_NO_THROW(world.run(wake->sendWake("push-token"))) << status;
    }
}

TEST_F(FcmWakeTest, AsksForATokenOnceWhateverFails) {
    for (const Kind kind : {Kind::timedOut, Kind::cannotFindHost, Kind::cannotConnect, Kind::connectionLost,
                            Kind::notConnected, Kind::untrusted, Kind::other}) {
        world.https.requests.clear();
        world.https.willFail(kind, "in the library's words");
        const auto wake = make();
        const auto error = failure<HttpError>(*wake);
        EXPECT_EQ(error.kind(), kind);
        EXPECT_EQ(error.description(), "in the library's words") << "it passes unchanged";
        EXPECT_EQ(world.https.requests.size(), 1U);
    }
    EXPECT_EQ(world.clock.elapsed(), 0);
}

TEST_F(FcmWakeTest, ReportsATokenReplyThatIsNone) {
    for (const char* reply :
         {"", "no JSON", "[]", R"({"expires_in":1,"token_type":"B"})",
          R"({"access_token":"secret-t","token_type":"B"})",
          R"({"access_token":"secret-t","expires_in":"3600","token_type":"B"})",
          R"({"access_token":"secret-t","expires_in":1.5,"token_type":"B"})",
          R"({"access_token":"secret-t","expires_in":1})", R"({"access_token":5,"expires_in":1,"token_type":"B"})",
          R"({"access_token":"secret-t)"}) {
        world.https.willAnswer(200, reply);
        const auto wake = make();
        const FcmWake::Error error = failure(*wake);
        EXPECT_EQ(error.which(), Case::oauthHTTP);
        EXPECT_THAT(error.description(), StartsWith("OAuth2 HTTP 200: bad token response: "));
        EXPECT_THAT(error.description(), Not(HasSubstr("secret-t")));
    }
}

TEST_F(FcmWakeTest, ReusesATokenThatLivesForMoreThanAMinute) {
    const auto wake = make();
    world.https.willAnswer(200, tokenReply("first", 161));
    world.https.willAnswer(200, "");
    world.run(wake->sendWake("push-token"));
    pass(100s); // 61 seconds left
    world.https.willAnswer(200, "");
    world.run(wake->sendWake("push-token"));
    EXPECT_EQ(world.https.requests.size(), 3U);
    EXPECT_EQ(world.https.requests.back().headers.at(0).second, "Bearer first");
}

TEST_F(FcmWakeTest, RenewsATokenThatLivesForAMinuteOrLess) {
    const auto wake = make();
    world.https.willAnswer(200, tokenReply("first", 161));
    world.https.willAnswer(200, "");
    world.run(wake->sendWake("push-token"));
    pass(101s); // 60 seconds left
    world.https.willAnswer(200, tokenReply("second"));
    world.https.willAnswer(200, "");
    world.run(wake->sendWake("push-token"));
    EXPECT_EQ(world.https.requests.size(), 4U);
    EXPECT_EQ(world.https.requests.back().headers.at(0).second, "Bearer second");
}

TEST_F(FcmWakeTest, UsesATokenThatExpiresAtOnceForTheCallItWasMadeFor) {
    for (const std::int64_t expiresIn : {std::int64_t{0}, std::int64_t{-5}, std::numeric_limits<std::int64_t>::min()}) {
        world.https.requests.clear();
        const auto wake = make();
        for (int i = 0; i < 2; ++i) {
            world.https.willAnswer(200, tokenReply("short", expiresIn));
            world.https.willAnswer(200, "");
            world.run(wake->sendWake("push-token"));
        }
        EXPECT_EQ(world.https.requests.size(), 4U);
    }
}

TEST_F(FcmWakeTest, TakesALifeOfAnyLength) {
    const auto wake = make();
    world.https.willAnswer(200, tokenReply("long", std::numeric_limits<std::int64_t>::max()));
    world.https.willAnswer(200, "");
    world.https.willAnswer(200, "");
    world.run(wake->sendWake("push-token"));
    world.run(wake->sendWake("push-token"));
    EXPECT_EQ(world.https.requests.size(), 3U);
}

// --- The message ---

TEST_F(FcmWakeTest, TriesThreeTimesWhereTheNetworkFailsInPassing) {
    for (const Kind kind :
         {Kind::timedOut, Kind::cannotFindHost, Kind::cannotConnect, Kind::connectionLost, Kind::notConnected}) {
        world.https.requests.clear();
        const double start = world.clock.elapsed();
        std::vector<double> instants;
        world.https.willAnswer(200, tokenReply());
        willFailAt(instants, kind, "first");
        willFailAt(instants, kind, "second");
        willFailAt(instants, kind, "the last");
        const auto wake = make();
        const FcmWake::Error error = failure(*wake);
        EXPECT_EQ(error.which(), Case::transport);
        EXPECT_EQ(error.description(), "FCM transport: FCM transport (after retries): the last");
        ASSERT_EQ(instants.size(), 3U);
        EXPECT_NEAR(instants[0] - start, 0, 1e-6);
        EXPECT_NEAR(instants[1] - start, 0.2, 1e-6);
        EXPECT_NEAR(instants[2] - start, 0.7, 1e-6);
        EXPECT_EQ(world.https.requests.at(1).body, world.https.requests.at(3).body);
        EXPECT_EQ(world.https.requests.at(1).headers, world.https.requests.at(3).headers);
    }
}

TEST_F(FcmWakeTest, IsDoneWhenALaterAttemptSucceeds) {
    for (std::size_t failures = 1; failures <= 2; ++failures) {
        world.https.requests.clear();
        world.https.willAnswer(200, tokenReply());
        for (std::size_t i = 0; i < failures; ++i) {
            world.https.willFail(Kind::notConnected, "offline");
        }
        world.https.willAnswer(200, "");
        const auto wake = make();
        EXPECT_NO_THROW(world.run(wake->sendWake("push-token")));
        EXPECT_EQ(world.https.requests.size(), failures + 2);
    }
    EXPECT_NEAR(world.clock.elapsed(), 0.2 + 0.7, 1e-6);
}

TEST_F(FcmWakeTest, DoesNotTryAgainWhereTheFailureWouldStay) {
    for (const Kind kind : {Kind::untrusted, Kind::invalidURL, Kind::tooLarge, Kind::other}) {
        world.https.requests.clear();
        world.https.willAnswer(200, tokenReply());
        world.https.willFail(kind, "in the library's words");
        const auto wake = make();
        const auto error = failure<HttpError>(*wake);
        EXPECT_EQ(error.kind(), kind);
        EXPECT_EQ(error.description(), "in the library's words");
        EXPECT_EQ(world.https.requests.size(), 2U);
    }
    EXPECT_EQ(world.clock.elapsed(), 0);
}

TEST_F(FcmWakeTest, DoesNotTryAgainWhereAServerHasAnswered) {
    for (const int status : {199, 300, 400, 401, 404, 429, 500, 503}) {
        world.https.requests.clear();
        world.https.willAnswer(200, tokenReply());
        world.https.willAnswer(status, "UNREGISTERED");
        const auto wake = make();
        const FcmWake::Error error = failure(*wake);
        EXPECT_EQ(error.which(), Case::fcmHTTP);
        EXPECT_EQ(error.status(), status);
        EXPECT_EQ(error.description(), "FCM HTTP " + std::to_string(status) + ": UNREGISTERED");
        EXPECT_EQ(world.https.requests.size(), 2U);
    }
    EXPECT_EQ(world.clock.elapsed(), 0);
}

TEST_F(FcmWakeTest, DoesNotTryAgainARefusalThatFollowsAFailureInPassing) {
    world.https.willAnswer(200, tokenReply());
    world.https.willFail(Kind::timedOut, "late");
    world.https.willAnswer(404, "gone");
    const auto wake = make();
    EXPECT_EQ(failure(*wake).description(), "FCM HTTP 404: gone");
    EXPECT_EQ(world.https.requests.size(), 3U);
}

TEST_F(FcmWakeTest, ReportsAnAnswerThatIsNotHttp) {
    world.https.willAnswer(0, "");
    const auto first = make();
    EXPECT_EQ(failure(*first).description(), "FCM transport: non-HTTP response");
    world.https.willAnswer(200, tokenReply());
    world.https.willAnswer(0, "");
    const auto second = make();
    EXPECT_EQ(failure(*second).description(), "FCM transport: non-HTTP response");
    EXPECT_EQ(world.https.requests.size(), 3U);
}

// --- What is quoted ---

TEST_F(FcmWakeTest, CountsTheBytesOfAnAnswerThatIsNoText) {
    world.https.willAnswer(500, std::string("\xff\xfe\0ab", 5));
    const auto wake = make();
    EXPECT_EQ(failure(*wake).description(), "OAuth2 HTTP 500: <binary 5 bytes>");
}

TEST_F(FcmWakeTest, QuotesNoMoreThanFourKibibytes) {
    const std::string exact(FcmWake::maxQuotedBytes, 'x');
    for (const auto& [body, quoted] : {std::pair(exact, exact), std::pair(exact + "yz", exact + "… (4098 bytes)"),
                                       std::pair(exact.substr(1) + "€uro", exact.substr(1) + "… (4101 bytes)")}) {
        world.https.willAnswer(500, body);
        const auto wake = make();
        EXPECT_EQ(failure(*wake).description(), "OAuth2 HTTP 500: " + quoted);
    }
}

TEST_F(FcmWakeTest, QuotesNoTokenThatAServerEchoes) {
    world.https.willAnswer(200, tokenReply("ya29.hidden"));
    world.https.willAnswer(401, "bad ya29.hidden for push-token, push-token");
    const auto wake = make();
    EXPECT_EQ(failure(*wake).description(), "FCM HTTP 401: bad <secret> for <secret>, <secret>");

    world.https.answers.emplace_back([](const auto& seen) { return echoAssertion(seen.body); });
    const auto other = make();
    EXPECT_EQ(failure(*other).description(), "OAuth2 HTTP 400: assertion <secret>");
}

// --- Several at once, and cancelling ---

TEST_F(FcmWakeTest, MintsOneTokenForCallsAtTheSameTime) {
    world.https.answers.emplace_back([this](const auto&) { return answerLate(1s, tokenReply("only")); });
    for (int i = 0; i < 3; ++i) {
        world.https.willAnswer(200, "");
    }
    const auto wake = make();
    world.run(wakeThrice(*wake));
    ASSERT_EQ(world.https.requests.size(), 4U);
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(world.https.requests[i].headers.at(0).second, "Bearer only");
    }
}

TEST_F(FcmWakeTest, LetsTheNextCallMintATokenWhereOneFailed) {
    world.https.answers.emplace_back([this](const auto&) { return answerLate(1s, "not a token"); });
    world.https.willAnswer(200, tokenReply("second"));
    world.https.willAnswer(200, "");
    const auto wake = make();
    std::exception_ptr first;
    platform::spawn(world.context.get_executor(), wake->sendWake("push-token"),
                    [&first](std::exception_ptr error) { first = std::move(error); });
    world.run(wake->sendWake("push-token"));
    EXPECT_THAT(describe(first), StartsWith("OAuth2 HTTP 200: bad token response: "));
    EXPECT_EQ(world.https.requests.back().headers.at(0).second, "Bearer second");
}

TEST_F(FcmWakeTest, EndsWhenItIsCancelledBetweenAttempts) {
    world.https.willAnswer(200, tokenReply());
    world.https.willFail(Kind::timedOut, "late");
    const auto wake = make();
    EXPECT_TRUE(fakes::isCancelled(fakes::cancelMidway(world.context, wake->sendWake("push-token"))));
    EXPECT_EQ(world.https.requests.size(), 2U);
}

TEST_F(FcmWakeTest, EndsWhenItIsCancelledWhileARequestIsUnderWay) {
    world.https.answers.emplace_back([this](const auto&) { return answerLate(1s, ""); });
    const auto wake = make();
    EXPECT_TRUE(fakes::isCancelled(fakes::cancelMidway(world.context, wake->sendWake("push-token"))));
    EXPECT_EQ(world.https.requests.size(), 1U);
    world.https.willAnswer(200, tokenReply());
    world.https.willAnswer(200, "");
    EXPECT_NO_THROW(world.run(wake->sendWake("push-token"))) << "the turn is free again";
}

TEST(FcmWakeErrorPayload, IsApartFromTheText) {
    const FcmWake::Error oauth = FcmWake::Error::oauthHTTP(400, "no");
    EXPECT_EQ(oauth.status(), 400);
    EXPECT_EQ(oauth.detail(), "no");
    EXPECT_EQ(oauth.description(), "OAuth2 HTTP 400: no");
    EXPECT_EQ(FcmWake::Error::fcmHTTP(404, "gone").detail(), "gone");
    EXPECT_EQ(FcmWake::Error::serviceAccountMissing("/a/b").detail(), "/a/b");
    EXPECT_EQ(FcmWake::Error::sign("why").description(), "JWT sign failed: why");
    EXPECT_EQ(
        OAuthResponse::fromJson(asBytes(R"({"access_token":"a","expires_in":1,"token_type":"Bearer"})")).token_type,
        "Bearer");
}

TEST_F(FcmWakeTest, ComparesTheClockWithThatOfTheTokenEndpoint) {
    const std::unique_ptr<FcmWake> wake = make();
    world.https.willAnswer(400, "no");
    EXPECT_EQ(world.failure<FcmWake::Error>(wake->tryAccess()).which(), Case::oauthHTTP);
    EXPECT_EQ(wake->clockError(), std::nullopt) << "it has not said";
    const EpochMilliseconds now = world.clock.epochMilliseconds();
    world.https.willAnswer(400, "no", now + 7min);
    EXPECT_EQ(world.failure<FcmWake::Error>(wake->tryAccess()).which(), Case::oauthHTTP);
    EXPECT_EQ(wake->clockError(), -7min);
    world.https.willAnswer(200, tokenReply(), now - 2s);
    world.run(wake->tryAccess());
    EXPECT_EQ(wake->clockError(), 2s);
}

TEST_F(FcmWakeTest, TriesItsKeyAndItsAccessWithoutAPush) {
    const std::unique_ptr<FcmWake> wake = make();
    wake->tryKey();
    EXPECT_TRUE(world.https.requests.empty());
    world.https.willAnswer(200, tokenReply());
    world.run(wake->tryAccess());
    ASSERT_EQ(world.https.requests.size(), 1U);
    EXPECT_EQ(world.https.requests.front().url, "https://oauth.example/token");
    world.https.willAnswer(200, "{}");
    world.run(wake->sendWake("push-token")); // with that token
    EXPECT_EQ(world.https.requests.size(), 2U);

    putAccountWith("private_key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
    const std::unique_ptr<FcmWake> broken = make();
    EXPECT_THROW(broken->tryKey(), FcmWake::Error);
    EXPECT_EQ(world.failure<FcmWake::Error>(broken->tryAccess()).which(), Case::privateKeyImport);
}

} // namespace
} // namespace orlinth
