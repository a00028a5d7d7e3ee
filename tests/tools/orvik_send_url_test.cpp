// orvik-send URL as users run it, against a web server of the test's own on
// 127.0.0.1 (plain, and TLS on a certificate it makes) and a queue the test
// owns: the name a download is announced under (the final URL's last
// segment after redirects, the response's file name, never a path), what
// is sent, how it ends, the sender's lines and exit status for HTTP errors,
// a dropped connection and a certificate that is not trusted, and the
// progress line with the download's length.
#include <cstdlib>

#include "tests/support/http_server.h"
#include "tests/tools/send_harness.h"

namespace {

Bytes Body(std::size_t size, unsigned seed)
{
    Bytes body(size);
    for (std::uint8_t& byte : body) {
        seed = seed * 1103515245u + 12345u;
        byte = static_cast<std::uint8_t>(seed >> 16 | 1);
    }
    return body;
}

class UrlTest : public SendTest {
protected:
    void SetUp() override
    {
        SendTest::SetUp();
        OwnQueue();
        // Only the test's own server is ever asked.
        for (const char* proxy : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                  "ALL_PROXY", "CURL_CA_BUNDLE"})
            unsetenv(proxy);
    }
    void TearDown() override
    {
        unsetenv("CURL_CA_BUNDLE");
        SendTest::TearDown();
    }

    // The elements that have come and can be read without waiting.
    std::vector<Element> ElementsWaiting()
    {
        std::vector<Element> elements;
        for (;;) {
            REQUESTDATA request{};
            ULONG length = 0;
            void* block = nullptr;
            BYTE priority = 0;
            if (DosReadQueue(queue, &request, &length, &block, QUE_FIRST_ELEMENT, DCWW_NOWAIT,
                             &priority, 0) != NO_ERROR)
                return elements;
            Element element{request.ulData, {}, block != nullptr, request.connection,
                            request.fileNumber};
            if (block != nullptr) {
                auto* bytes = static_cast<std::uint8_t*>(block);
                element.data.assign(bytes, bytes + length);
                DosFreeMem(block);
            }
            if (element.code != ReqReplies)
                elements.push_back(element);
        }
    }
};

struct UrlCase {
    const char* what;
    std::vector<HttpRoute> routes;
    bool tls;
    bool trusted;
    std::string asked;      // the path asked for
    std::string announced;  // empty: nothing announced
    Bytes data;             // what is sent of it
    ULONG endCode;
    std::string says;       // the start of its line after "orvik-send: URL: "; empty: none
    int exitCode;
};

TEST_F(UrlTest, DownloadIsSentUnderItsNameOrToldWhyNot)
{
    Bytes picture = Body(6000, 1);
    Bytes start(picture.begin(), picture.begin() + 2500);
    const std::vector<UrlCase> cases = {
        {"plain", {{"/pics/sunset.jpg", 200, "OK", {}, picture}}, false, false,
         "/pics/sunset.jpg?size=large", "sunset.jpg", picture, ReqEnd7, "", 0},
        {"redirect", {{"/old", 302, "Found", {"Location: /pics/new%20name.jpg"}, {}},
                      {"/pics/new%20name.jpg", 200, "OK", {}, picture}},
         false, false, "/old", "new name.jpg", picture, ReqEnd7, "", 0},
        {"file name given, a path in it",
         {{"/get", 200, "OK", {"Content-Disposition: attachment; filename=\"../../etc/evil.jpg\""}, picture}},
         false, false, "/get?id=3", "evil.jpg", picture, ReqEnd7, "", 0},
        {"file name given, encoded",
         {{"/get", 200, "OK",
           {"Content-Disposition: attachment; filename=\"plain.jpg\"; filename*=UTF-8''caf%C3%A9.jpeg"},
           picture}},
         false, false, "/get", "caf\xC3\xA9.jpeg", picture, ReqEnd7, "", 0},
        {"a path encoded in the URL's last segment",
         {{"/pics/a%2F..%2Fb.jpg", 200, "OK", {}, picture}}, false, false, "/pics/a%2F..%2Fb.jpg",
         "b.jpg", picture, ReqEnd7, "", 0},
        {"a JPEG without a JPEG name",
         {{"/photo", 200, "OK", {"Content-Type: image/jpeg"}, picture}}, false, false, "/photo",
         "photo.jpg", picture, ReqEnd7, "", 0},
        {"not found", {}, false, false, "/missing.jpg", "", {}, 0, "HTTP 404 Not Found", 7},
        {"server error", {{"/broken.jpg", 500, "Internal Server Error", {}, {'x'}}}, false, false,
         "/broken.jpg", "", {}, 0, "HTTP 500 Internal Server Error", 7},
        {"dropped part-way",
         {{"/cut.jpg", 200, "OK", {}, picture, 2500}}, false, false, "/cut.jpg", "cut.jpg", start,
         ReqEnd6, "the download broke off after 2500 bytes: ", 7},
        {"TLS, trusted", {{"/safe.jpg", 200, "OK", {}, picture}}, true, true, "/safe.jpg",
         "safe.jpg", picture, ReqEnd7, "", 0},
        {"TLS, not trusted", {{"/safe.jpg", 200, "OK", {}, picture}}, true, false, "/safe.jpg", "",
         {}, 0, "SSL certificate problem", 7},
    };
    for (const UrlCase& item : cases) {
        SCOPED_TRACE(item.what);
        HttpServer server(item.routes, item.tls);
        ASSERT_TRUE(server.Running());
        if (item.trusted)
            setenv("CURL_CA_BUNDLE", server.CertificateFile().c_str(), 1);
        else
            unsetenv("CURL_CA_BUNDLE");
        std::string url = server.Url(item.asked);
        Sender sender;
        sender.Start({url});
        std::vector<Element> elements;
        if (!item.announced.empty())
            elements = ReadTransfers(1);
        Finished run = sender.Wait();
        std::vector<Element> more = ElementsWaiting();
        elements.insert(elements.end(), more.begin(), more.end());
        EXPECT_EQ(run.exitCode, item.exitCode) << run.err;
        ASSERT_FALSE(elements.empty());
        EXPECT_EQ(elements[0].code, ReqSenderWindow);
        std::size_t at = 1;
        if (!item.announced.empty())
            ExpectFile(elements, at, item.announced, item.data, 1024, item.endCode);
        EXPECT_EQ(at, elements.size());
        if (item.says.empty()) {
            EXPECT_EQ(run.err, "");
        } else {
            std::string line = "orvik-send: " + url + ": " + item.says;
            EXPECT_EQ(run.err.rfind(line, 0), 0u) << run.err;
            EXPECT_EQ(CountLines(run.err), 1) << run.err;
        }
    }
}

// A password in a URL is never shown in a line.
TEST_F(UrlTest, LinesNeverShowAPassword)
{
    HttpServer server({}, false);
    ASSERT_TRUE(server.Running());
    std::string url = server.Url("/gone.jpg");
    std::string withPassword = url.substr(0, 7) + "someone:secret@" + url.substr(7);
    Finished run = RunSend({withPassword});
    EXPECT_EQ(run.exitCode, 7);
    EXPECT_EQ(run.err, "orvik-send: " + url + ": HTTP 404 Not Found\n");
}

// On a terminal the download's line shows its length once the response
// gives one: a bar and the percentage.
TEST_F(UrlTest, ProgressLineShowsTheDownloadsLength)
{
    HttpServer server({{"/big.jpg", 200, "OK", {}, Body(60000, 5)}}, false, 120 * 1024);
    ASSERT_TRUE(server.Running());
    Terminal terminal;
    terminal.Open(80);
    Sender sender;
    sender.Start({server.Url("/big.jpg")}, -1, terminal.side);
    terminal.Release();
    ReadTransfers(1);
    Finished run = sender.Wait();
    std::string shown = terminal.Finish();
    EXPECT_EQ(run.exitCode, 0) << shown;
    ExpectFitsTerminal(shown, 80, "80 columns");
    EXPECT_NE(shown.find("big.jpg 58.6KiB"), std::string::npos) << shown;
    EXPECT_NE(shown.find("100%\033[K\r\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("[===="), std::string::npos) << shown;
}

}  // namespace
