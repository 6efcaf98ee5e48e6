#include "OrlinthCore/Sending/ServiceAccount.h"

#include "OrlinthCore/Sending/FcmWake.h"
#include "base/Base64.h"
#include "base/Hex.h"
#include "base/Json.h"
#include "fakes/TestRsaKey.h"
#include "platform/Crypto.h"

#include <gmock/gmock.h>

namespace orlinth {
namespace {

using testing::HasSubstr;
using testing::Not;

Bytes fromHex(std::string_view text) {
    std::string digits(text);
    std::erase(digits, ' ');
    return hexDecode(digits).value();
}

std::string hexOf(const SecretBytes& bytes) {
    return hexEncode(bytes.reveal());
}

/// The text of the privateKeyImport that this call throws.
template <typename Call>
std::string importFailure(Call call) {
    try {
        call();
    } catch (const FcmWake::Error& error) {
        EXPECT_EQ(error.which(), FcmWake::Error::Case::privateKeyImport);
        constexpr std::string_view prefix = "RSA private key import failed: ";
        EXPECT_TRUE(error.description().starts_with(prefix));
        return error.description().substr(prefix.size());
    }
    return "nothing was thrown";
}

std::string unwrapFailure(const Bytes& der) {
    return importFailure([&der] { static_cast<void>(unwrapPKCS8(der)); });
}

std::string pemFailure(std::string_view pem) {
    return importFailure([pem] { static_cast<void>(pkcs8DER(asBytes(pem))); });
}

// --- The key file ---

TEST(ServiceAccount, ReadsItsFiveKeysAndIgnoresTheOthers) {
    const ServiceAccount account = ServiceAccount::fromJson(
        asBytes(R"({"type":"service_account","project_id":"p","private_key":"-----BEGIN\nk","private_key_id":"i",)"
                R"("client_email":"e","token_uri":"u","universe_domain":{"x":[1]}})"));
    EXPECT_EQ(account.project_id, "p");
    EXPECT_EQ(toText(account.private_key.reveal()), "-----BEGIN\nk");
    EXPECT_EQ(account.private_key_id, "i");
    EXPECT_EQ(account.client_email, "e");
    EXPECT_EQ(account.token_uri, "u");
}

TEST(ServiceAccount, NeedsEachOfItsFiveKeysAsText) {
    const Json whole = parseJson(fakes::serviceAccountJson(fakes::TestRsaKey::shared()));
    for (const char* key : {"project_id", "private_key", "private_key_id", "client_email", "token_uri"}) {
        Json without = whole;
        without.erase(key);
        Json wrong = whole;
        wrong[key] = 7;
        Json null = whole;
        null[key] = nullptr;
        for (const Json& broken : {without, wrong, null}) {
            try {
                static_cast<void>(ServiceAccount::fromJson(asBytes(compactJson(broken))));
                ADD_FAILURE() << "taken without " << key;
            } catch (const JsonError& error) {
                EXPECT_THAT(error.description(), HasSubstr(key));
                EXPECT_THAT(error.description(), Not(HasSubstr("BEGIN PRIVATE"))) << "the key is in the text";
            }
        }
    }
}

TEST(ServiceAccount, RefusesWhatIsNoJsonObjectWithoutQuotingIt) {
    for (const std::string text :
         {"", "{", "[]", "\"text\"", "null", "{\"private_key\":\"MIIEvSECRET\",}", "MIIEvSECRET"}) {
        try {
            static_cast<void>(ServiceAccount::fromJson(asBytes(text)));
            ADD_FAILURE() << "taken: " << text;
        } catch (const JsonError& error) {
            EXPECT_THAT(error.description(), Not(HasSubstr("SECRET")));
        }
    }
}

// --- PEM ---

TEST(Pkcs8DER, TakesTheBytesBetweenTheMarkers) {
    EXPECT_EQ(hexOf(pkcs8DER(asBytes("-----BEGIN PRIVATE KEY-----\nAAEC\nAwQF\n-----END PRIVATE KEY-----\n"))),
              "000102030405");
}

TEST(Pkcs8DER, DoesNotCareHowLinesEnd) {
    for (const char* pem : {"-----BEGIN PRIVATE KEY-----\r\nAAEC\r\nAwQF\r\n-----END PRIVATE KEY-----\r\n",
                            "\n\n-----BEGIN-----\n\nAA\nECAw\n\n\nQF\n-----END-----", "AAECAwQF",
                            "-----\nAAECAwQF\n-----", "A\nA\nE\nC\nA\nw\nQ\nF\n"}) {
        EXPECT_EQ(hexOf(pkcs8DER(asBytes(pem))), "000102030405") << pem;
    }
}

TEST(Pkcs8DER, IsEmptyWhereNothingIsBetweenTheMarkers) {
    for (const char* pem : {"", "\n", "-----BEGIN PRIVATE KEY-----\n-----END PRIVATE KEY-----\n"}) {
        EXPECT_TRUE(pkcs8DER(asBytes(pem)).empty());
    }
}

TEST(Pkcs8DER, RefusesWhatIsNotBase64) {
    for (const char* pem :
         {"-----BEGIN PRIVATE KEY-----\n!!!!\n-----END PRIVATE KEY-----", "AAE", "AAEC AwQF",
          "AAECA===", " -----BEGIN-----\nAAEC", "----BEGIN----\nAAEC", "AA==\nAAEC", "AAE-", "AA\\nEC"}) {
        EXPECT_EQ(pemFailure(pem), "PEM body not valid base64") << pem;
    }
}

TEST(Pkcs8DER, OpensARealKey) {
    const SecretBytes pkcs8 = pkcs8DER(asBytes(fakes::TestRsaKey::shared().privatePem));
    const SecretBytes pkcs1 = unwrapPKCS8(pkcs8.reveal());
    const Bytes signature = platform::RsaPrivateKey::fromPkcs1(pkcs1.reveal()).signSha256(asBytes("data"));
    EXPECT_TRUE(fakes::TestRsaKey::shared().verifies("data", toText(signature)));
}

// --- DER ---

TEST(UnwrapPKCS8, TakesTheContentsOfTheOctetString) {
    EXPECT_EQ(hexOf(unwrapPKCS8(fromHex("30 0b 02 01 00 30 02 05 00 04 02 ab cd"))), "abcd");
}

TEST(UnwrapPKCS8, IgnoresWhatFollowsTheOctetString) {
    EXPECT_EQ(hexOf(unwrapPKCS8(fromHex("30 0e 02 01 00 30 02 05 00 04 02 ab cd a0 01 00"))), "abcd");
    EXPECT_EQ(hexOf(unwrapPKCS8(fromHex("30 0b 02 01 00 30 02 05 00 04 02 ab cd ff ff"))), "abcd");
}

TEST(UnwrapPKCS8, TakesAnEmptyKeyAndEmptyElements) {
    EXPECT_EQ(hexOf(unwrapPKCS8(fromHex("30 06 02 00 30 00 04 00"))), "");
}

TEST(UnwrapPKCS8, ReadsLongFormLengths) {
    EXPECT_EQ(hexOf(unwrapPKCS8(fromHex("30 81 11 02 81 01 00 30 82 00 02 05 00 04 83 00 00 02 ab cd"))), "abcd");
    EXPECT_EQ(hexOf(unwrapPKCS8(fromHex("30 88 00 00 00 00 00 00 00 0b 02 01 00 30 02 05 00 04 02 ab cd"))), "abcd");
    Bytes large = fromHex("30 82 01 3b 02 01 00 30 02 05 00 04 82 01 30");
    large.resize(large.size() + 0x130, std::byte{0x5a});
    EXPECT_EQ(unwrapPKCS8(large).size(), 0x130U);
}

TEST(UnwrapPKCS8, NamesTheTagThatIsMissingAndWhere) {
    EXPECT_EQ(unwrapFailure({}), "expected tag 0x30 at 0");
    EXPECT_EQ(unwrapFailure(fromHex("31 00")), "expected tag 0x30 at 0");
    EXPECT_EQ(unwrapFailure(fromHex("30 00")), "expected tag 0x2 at 2");
    EXPECT_EQ(unwrapFailure(fromHex("30 82 00 01 05")), "expected tag 0x2 at 4");
    EXPECT_EQ(unwrapFailure(fromHex("30 84 00 00 00 03 06 01 00")), "expected tag 0x2 at 6");
    EXPECT_EQ(unwrapFailure(fromHex("30 03 02 01 00")), "expected tag 0x30 at 5");
    EXPECT_EQ(unwrapFailure(fromHex("30 05 02 01 00 04 00")), "expected tag 0x30 at 5");
    EXPECT_EQ(unwrapFailure(fromHex("30 07 02 01 00 30 02 05 00")), "expected tag 0x4 at 9");
    EXPECT_EQ(unwrapFailure(fromHex("30 0b 02 01 00 30 02 05 00 24 02 ab cd")), "expected tag 0x4 at 9");
}

TEST(UnwrapPKCS8, ReportsALengthThatRunsPastTheData) {
    EXPECT_EQ(unwrapFailure(fromHex("30")), "truncated length at 1") << "there is no length at all";
    EXPECT_EQ(unwrapFailure(fromHex("30 0b 02 01 00 30 02 05 00 04")), "truncated length at 1");
    EXPECT_EQ(unwrapFailure(fromHex("30 02 02 05")), "truncated length at 3");
    EXPECT_EQ(unwrapFailure(fromHex("30 0a 02 01 00 30 02 05 00 04 03 ab")), "truncated length at 10");
    EXPECT_EQ(unwrapFailure(fromHex("30 82 01")), "truncated length at 1") << "in the middle of a long-form length";
    EXPECT_EQ(unwrapFailure(fromHex("30 88 ff ff ff ff ff ff ff ff 02 01 00")), "truncated length at 1");
}

TEST(UnwrapPKCS8, RefusesALongFormLengthThatMeansNothing) {
    EXPECT_EQ(unwrapFailure(fromHex("30 80 02 01 00 30 00 04 00 00 00")), "bad long-form length") << "indefinite";
    EXPECT_EQ(unwrapFailure(fromHex("30 89 00 00 00 00 00 00 00 00 0b 02 01 00 30 02 05 00 04 02 ab cd")),
              "bad long-form length");
    EXPECT_EQ(unwrapFailure(fromHex("30 ff 02 01 00")), "bad long-form length");
}

TEST(UnwrapPKCS8, ReportsEveryTruncationOfARealKey) {
    const SecretBytes pkcs8 = pkcs8DER(asBytes(fakes::TestRsaKey::shared().privatePem));
    const Bytes whole = toBytes(pkcs8.reveal());
    for (std::size_t size = 0; size < whole.size(); ++size) {
        const std::string text = unwrapFailure({whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size)});
        EXPECT_EQ(text, size == 0 ? "expected tag 0x30 at 0" : "truncated length at 1") << size;
    }
}

} // namespace
} // namespace orlinth
