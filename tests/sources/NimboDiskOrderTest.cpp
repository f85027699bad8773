// The web-API client's encodings and answer parsers, on fixed texts.

#include "sources/NimboDiskOrder.h"

#include <array>
#include <string>

#include <gtest/gtest.h>

namespace ravix {
namespace {

// Letters, digits and -._ pass through EncodeFormValue, and so do multi-byte characters. Other
// listed ASCII punctuation, including ~*'!, and control bytes become %XX in capitals. A space
// becomes + only when SpaceAsPlus is set: "a b+c" gives "a%20b%2Bc" or "a+b%2Bc". The plus itself
// is escaped in both cases, so it cannot be read back as a space.
TEST(NimboDiskOrderEncoding, FormValues) {
    struct TCase {
        const char* Value;
        bool SpaceAsPlus;
        const char* Expected;
    };
    // The declared size of 9 must equal the number of cases; more initialisers than that do not
    // compile.
    const std::array<TCase, 9> cases{{
        {"a b+c", false, "a%20b%2Bc"},
        {"a b+c", true, "a+b%2Bc"},
        {"Az09-._", false, "Az09-._"},
        {"x&passwd=y", false, "x%26passwd%3Dy"},
        {"~*'!", false, "%7E%2A%27%21"},
        {"line\r\nnext", false, "line%0D%0Anext"},
        {"张三", false, "张三"}, // multi-byte characters go out as their UTF-8 bytes
        {"é😀", false, "é😀"},
        {"", false, ""},
    }};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Value);
        EXPECT_EQ(EncodeFormValue(c.Value, c.SpaceAsPlus), c.Expected);
    }
}

// Unlike EncodeFormValue, PercentEncodeQueryValue escapes non-ASCII bytes, so "中" becomes its
// three UTF-8 bytes %E4%B8%AD. It also escapes & = / # ? and space, so a value cannot end the
// query or add a parameter.
TEST(NimboDiskOrderEncoding, QueryValuesAndUtf8) {
    EXPECT_EQ(PercentEncodeQueryValue("tabc1234"), "tabc1234");
    EXPECT_EQ(PercentEncodeQueryValue("a&b=c d/#?"), "a%26b%3Dc%20d%2F%23%3F");
    EXPECT_EQ(PercentEncodeQueryValue("中"), "%E4%B8%AD");

    struct TCase {
        std::string Text;
        bool Valid;
    };
    // IsValidUtf8 must reject truncated sequences, overlong forms, surrogates, code points above
    // U+10FFFF and stray or wrong continuation bytes. An embedded NUL counts as valid; the string
    // constructor with length 3 keeps that NUL in the text.
    const std::array<TCase, 10> cases{{
        {"plain", true},
        {"中文 😀", true},
        {"\xC3", false},                // cut short
        {"\xC0\xAF", false},            // overlong '/'
        {"\xE0\x80\xAF", false},        // overlong, three bytes
        {"\xED\xA0\x80", false},        // a surrogate
        {"\xF4\x90\x80\x80", false},    // above U+10FFFF
        {"\x80", false},                // a lone continuation byte
        {"\xE4\xB8\x41", false},        // a bad continuation
        {std::string("a\0b", 3), true}, // NUL is a character
    }};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Text);
        EXPECT_EQ(IsValidUtf8(c.Text), c.Valid);
    }
}

// Only the exact spelling "state":true counts. A blank after the colon, a capital S, false or an
// empty answer are each a failure.
TEST(NimboDiskOrderParse, LoginMarker) {
    EXPECT_TRUE(IsLoginSuccess(R"({"message":"","state":true})"));
    EXPECT_FALSE(IsLoginSuccess(R"({"state": true})")) << "the marker has no blank";
    EXPECT_FALSE(IsLoginSuccess(R"({"State":true})"));
    EXPECT_FALSE(IsLoginSuccess(R"({"state":false})"));
    EXPECT_FALSE(IsLoginSuccess(""));
}

TEST(NimboDiskOrderParse, UserInfo) {
    // The second space gives its size as the string "20", which still lands in Space1Size as 20.
    // The value 5000000000 needs a 64-bit field.
    const std::string full =
        R"({"state":true,"user_id":77,"group_id":3,"user_name":"张三","email":"z@x","is_vip":true,"score":"1.5k",
            "space":[{"name":"main","size":5000000000,"size_limit":6000000000,"size_used":1},
                     {"name":"extra","size":"20","size_limit":30,"size_used":40}]})";
    TUserInfo info;
    ASSERT_TRUE(ParseUserInfoAnswer(full, info));
    TUserInfo expected;
    expected.Space0Size = 5000000000;
    expected.Space0Limit = 6000000000;
    expected.Space0Used = 1;
    expected.Space1Size = 20;
    expected.Space1Limit = 30;
    expected.Space1Used = 40;
    expected.UserId = 77;
    expected.GroupId = 3;
    expected.UserName = "张三";
    expected.Email = "z@x";
    expected.IsVip = true;
    expected.Space0Name = "main";
    expected.Space1Name = "extra";
    expected.Score = "1.5k";
    EXPECT_EQ(info, expected);

    TUserInfo numeric;
    // With an empty space array the space fields keep their zero defaults, and a numeric score is
    // stored as its decimal text.
    ASSERT_TRUE(ParseUserInfoAnswer(R"({"user_id":1,"user_name":"a","score":12,"space":[]})", numeric));
    EXPECT_EQ(numeric.Score, "12") << "a number is read as its text";
    EXPECT_EQ(numeric.Space0Size, 0);

    struct TCase {
        const char* Name;
        const char* Answer;
    };
    // An answer lacking user_id, user_name or score is refused even when email is present, as is
    // broken JSON or JSON that is not an object.
    const std::array<TCase, 5> refused{{
        {"no score", R"({"user_id":9,"user_name":"a","email":"e"})"},
        {"no user_name", R"({"user_id":9,"score":"1","email":"e"})"},
        {"no user_id", R"({"user_name":"a","score":"1","email":"e"})"},
        {"broken JSON", R"({"user_id":9,"user_name":"a","score":"1","email":)"},
        {"not an object", R"(["user_id","user_name","score"])"},
    }};
    for (const TCase& c : refused) {
        SCOPED_TRACE(c.Name);
        // Each refused parse starts from a filled struct and must leave every field as it was, so
        // a caller's earlier data survives a bad answer.
        TUserInfo kept = expected;
        EXPECT_FALSE(ParseUserInfoAnswer(c.Answer, kept));
        EXPECT_EQ(kept, expected) << "nothing changes";
    }
}

TEST(NimboDiskOrderParse, FtpConfig) {
    TFTPConfig config;
    std::int64_t limit = -1;
    std::string message;
    // Each server adds one entry to three parallel vectors, and the port is read from a number or
    // a string ("2121" becomes 2121). The size limit 4294967296 is past 32 bits.
    ASSERT_EQ(ParseFtpConfigAnswer(R"({"state":true,"server":[{"desc":"电信","ip":"10.0.0.1","port":21},
                                       {"desc":"b","ip":"h2","port":"2121"}],
                                       "username":"u","password":"p","size_limit":4294967296})",
                                   config, limit, message),
              TFtpConfigResult::Filled);
    EXPECT_EQ(config.Descriptions, (std::vector<std::string>{"电信", "b"}));
    EXPECT_EQ(config.Addresses, (std::vector<std::string>{"10.0.0.1", "h2"}));
    EXPECT_EQ(config.Ports, (std::vector<std::int32_t>{21, 2121}));
    EXPECT_EQ(config.UserName, "u");
    EXPECT_EQ(config.Password, "p");
    EXPECT_EQ(limit, 4294967296);

    struct TCase {
        const char* Name;
        const char* Answer;
        TFtpConfigResult Expected;
        const char* Message;
    };
    // NoAnswer covers empty, unparsable or state-less texts. Refused means state false and passes
    // the server's message out. Ignored means state true without a server array. None of these
    // changes config or limit.
    const std::array<TCase, 6> others{{
        {"empty", "", TFtpConfigResult::NoAnswer, ""},
        {"no state", R"({"server":[]})", TFtpConfigResult::NoAnswer, ""},
        {"broken", R"({"state":true,"server":[{"ip":)", TFtpConfigResult::NoAnswer, ""},
        {"refused", R"({"state":false,"message":"user not login"})", TFtpConfigResult::Refused,
         "user not login"},
        {"no server array", R"({"state":true,"server":"x"})", TFtpConfigResult::Ignored, ""},
        {"no server", R"({"state":true})", TFtpConfigResult::Ignored, ""},
    }};
    for (const TCase& c : others) {
        SCOPED_TRACE(c.Name);
        TFTPConfig kept = config;
        std::int64_t keptLimit = limit;
        std::string text;
        EXPECT_EQ(ParseFtpConfigAnswer(c.Answer, kept, keptLimit, text), c.Expected);
        EXPECT_EQ(text, c.Message);
        EXPECT_EQ(kept, config);
        EXPECT_EQ(keptLimit, limit);
    }
}

TEST(NimboDiskOrderParse, PickCode) {
    // A 48-character Sha1 is sent so the test can see it cut to its first 40 characters.
    const std::string sha(48, 'A');
    TNewDown info;
    // The middle entry has a UrlKey but no Url and is dropped whole. The third has a Url without a
    // key and gets an empty referer, so Urls and Referers keep the same length and index.
    ASSERT_TRUE(ParsePickCodeAnswer(R"({"State":true,"FileName":"a b.zip","Sha1":")" + sha +
                                        R"(","DownloadUrl":[{"Url":"http://h/1","UrlKey":"http://k/1"},
                                          {"UrlKey":"orphan key"},{"Url":"http://h/2"}]})",
                                    info));
    EXPECT_EQ(info.FileName, "a b.zip");
    EXPECT_EQ(info.HashText, std::string(40, 'A')) << "cut to 40 characters";
    EXPECT_EQ(info.Urls, (std::vector<std::string>{"http://h/1", "http://h/2"}));
    EXPECT_EQ(info.Referers, (std::vector<std::string>{"http://k/1", ""}))
        << "keys stay paired with their URLs";
    EXPECT_TRUE(info.Message.empty());

    TNewDown empty;
    EXPECT_TRUE(ParsePickCodeAnswer(R"({"State":true,"FileName":"x","DownloadUrl":[]})", empty));
    EXPECT_TRUE(empty.Urls.empty());

    struct TCase {
        const char* Name;
        const char* Answer;
        const char* Message;
    };
    // A missing or non-array DownloadUrl gives kNoDownloadAddressText, and unreadable or
    // non-object text gives kUnreadableAnswerText. State false with a list but no message leaves
    // Message empty.
    const std::array<TCase, 8> failures{{
        {"user not login", R"({"State":false,"Message":"user not login"})", kUserNotLoginText},
        {"neither message nor list", R"({"State":false})", kNoDownloadAddressText},
        {"true without list", R"({"State":true,"FileName":"x"})", kNoDownloadAddressText},
        {"list that is no array", R"({"State":true,"DownloadUrl":"http://h/1"})", kNoDownloadAddressText},
        {"false with a list and no message", R"({"State":false,"DownloadUrl":[]})", ""},
        {"broken JSON", R"({"State":true,"FileName":"x","DownloadUrl":[{"Url":)", kUnreadableAnswerText},
        {"State in a non-JSON text", "<html>State</html>", kUnreadableAnswerText},
        {"JSON that is no object", R"(["State"])", kUnreadableAnswerText},
    }};
    for (const TCase& c : failures) {
        SCOPED_TRACE(c.Name);
        TNewDown result;
        EXPECT_FALSE(ParsePickCodeAnswer(c.Answer, result));
        EXPECT_EQ(result.Message, c.Message);
        EXPECT_TRUE(result.Urls.empty());
    }

    TNewDown untouched;
    untouched.Message = "before";
    // Without a capital "State" key, or with empty text, the call fails but keeps the earlier
    // Message, unlike the failures above, which each set one.
    EXPECT_FALSE(ParsePickCodeAnswer(R"({"state":true})", untouched)) << "no \"State\": not an answer";
    EXPECT_FALSE(ParsePickCodeAnswer("", untouched));
    EXPECT_EQ(untouched.Message, "before");
}

TEST(NimboDiskOrderCalls, UrlsAndAnAddressThatIsNotSet) {
    // A default order has no base address, so Login returns an empty string and records
    // kNoWebApiAddressText as its last error. GetPickCodeInfo puts the same text into the result's
    // Message.
    TNimboDiskOrder order;
    EXPECT_EQ(order.Login("a", "b"), "");
    EXPECT_EQ(order.LastError(), kNoWebApiAddressText);
    TNewDown info;
    EXPECT_FALSE(order.GetPickCodeInfo("tabc1234", info));
    EXPECT_EQ(info.Message, kNoWebApiAddressText) << "a verdict, so that nobody asks again";

    // A base address with a scheme other than http or https is refused, and the error text says
    // so.
    order.SetBaseUrl("ftp://h");
    EXPECT_EQ(order.GetUserInfo(), "");
    EXPECT_NE(order.LastError().find("not http or https"), std::string::npos);

    order.SetBaseUrl("https://api.test//");
    EXPECT_EQ(order.LoginUrl(), "https://api.test/?ct=upload_api&ac=login");
    EXPECT_EQ(order.UserInfoUrl(), "https://api.test/?ct=upload_api&ac=get_user_info");
    EXPECT_EQ(order.FtpConfigUrl(), "https://api.test/?ct=upload_api&ac=get_ftp_config");
    EXPECT_EQ(order.PickCodeUrl("t a&b"),
              "https://api.test/?ct=upload_api&ac=get_pick_code_info&pickcode=t%20a%26b");
    // Setting the base address does not count as logging in.
    EXPECT_FALSE(order.IsLoggedIn());
}

} // namespace
} // namespace ravix
