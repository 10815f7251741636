// The URL parser's normalisation, one row per rule.
#include <gtest/gtest.h>

#include "sources/UrlParser.h"

namespace TesselSoftware {
namespace {

TEST(ParsedUrl, NormalisesOrRefuses) {
    const struct {
        const char* input;
        const char* url;  // nullptr: does not parse
    } cases[] = {
        {"HTTP://Example.com/a", nullptr},  // the scheme compares exactly
        {"http://Example.COM/a", "http://example.com/a"},
        {"http://host/a/./b/../c/", "http://host/a/c/"},
        {"http://host", "http://host/"},
        {"http://host/Products//CommonUpdater/oem.ini", "http://host/Products/CommonUpdater/oem.ini"},
        {"http://host/a%20b/c+d", "http://host/a%20b/c%2Bd"},
        {"http://host/%7Euser", "http://host/~user"},
        {"http://host/a%2Fb", "http://host/a/b"},
        {"http://host/dir\\file.ini", "http://host/dir%5Cfile.ini"},
        {"http://host/%2541", "http://host/A"},
        {"http://host/50%", "http://host/50%25"},
        {"http://host/a/../../b", "http://host/b"},
        {"http://0x7f.1/x", "http://127.0.0.1/x"},
        {"http://0177.0.0.1/x", "http://127.0.0.1/x"},
        {"http://2130706433/x", "http://127.0.0.1/x"},
        {"http://1.2.3.4.5/x", "http://1.2.3.4.5/x"},   // more than four parts: as it is
        {"http://1.256.0.1/x", "http://1.256.0.1/x"},   // a part wider than its slot
        {"http://4294967296/x", "http://4294967296/x"}, // more than 32 bits: no wrap
        {"http://1.16777216/x", "http://1.16777216/x"},
        {"http://08.1.1.1/x", "http://08.1.1.1/x"},     // 8 is no octal digit
        {"http://user:secret@host:8080/x?q=1#f", "http://host/x?q=1#f"},
        {"ftp://mirror/pub/oem.ini", "ftp://mirror/pub/oem.ini"},
        {"https://mirror/a b", "https://mirror/a"},     // the path stops at the space
        {"file:///C:/x", nullptr},
        {"mailto:someone", nullptr},
        {"gopher://host/x", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        ParsedUrl url;
        const bool parsed = url.Parse(c.input);
        EXPECT_EQ(c.url != nullptr, parsed);
        if (parsed && c.url != nullptr) {
            EXPECT_EQ(c.url, url.url);
        }
    }
}

TEST(ParsedUrl, KeepsPortUserInformationAndTheParts) {
    ParsedUrl url;
    ASSERT_TRUE(url.Parse("https://me:pw@Mirror:8443/a/b.ini?x=1#top"));
    EXPECT_EQ(kSchemeHttps, url.scheme);
    EXPECT_EQ("mirror", url.host);
    EXPECT_EQ("8443", url.port);
    EXPECT_EQ("me:pw", url.user_info);
    EXPECT_EQ("/a/b.ini", url.path);
    EXPECT_EQ("x=1", url.query);
    EXPECT_EQ("top", url.fragment);
}

TEST(UrlForDisplay, HidesUserInformation) {
    EXPECT_EQ("ftp://***@mirror/pub", UrlForDisplay("ftp://me:secret@mirror/pub"));
    EXPECT_EQ("http://mirror/a@b", UrlForDisplay("http://mirror/a@b"));
    // A password that holds "/" is hidden all the same.
    EXPECT_EQ("http://***@mirror/dat", UrlForDisplay("http://me:pa/ss@mirror/dat"));
    EXPECT_EQ("http://***@mirror/dat?x=1", UrlForDisplay("http://me:a/b/c@mirror/dat?x=1"));
    EXPECT_EQ("not a url", UrlForDisplay("not a url"));
}

}  // namespace
}  // namespace TesselSoftware
