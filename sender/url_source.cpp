// Downloads through libcurl's multi interface, driven by the sender core's
// waits: curl's sockets are gathered in an epoll descriptor (readable when
// any of them is ready), which is the source's wait descriptor, and curl's
// timer is its deadline. The body is held in a buffer of at most
// FetchBufferLimit bytes; while it is full the download is paused, so a
// viewer that takes its bytes slowly slows the download, never the memory.
//
// Assumes libcurl 7.85 or later (protocol lists as text), loaded when a
// fetch or a shown URL first needs it (curl_library.h), and that the
// sender core calls the callbacks of UrlSource on the fetch's thread.
#include "sender/url_source.h"

#include <strings.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/transfer_protocol.h"
#include "sender/curl_library.h"
#include "sender/send_progress.h"

struct UrlFetch {
    const char* program = "orvik-send";
    std::string url;
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    int epoll = -1;
    std::int64_t timerAt = 0;  // when curl wants its timeout handled; 0: never
    std::vector<std::uint8_t> buffer;
    std::size_t bufferAt = 0;
    bool paused = false;
    bool bodyBegun = false;  // the final response's body has begun
    bool done = false;
    CURLcode result = CURLE_OK;
    bool httpError = false;
    bool failed = false;
    long status = 0;
    std::string reason;       // of the last status line
    std::string givenName;    // the response's file name
    std::string contentType;  // lower case, without parameters
    std::string name;         // announced
    std::uint64_t received = 0;
    char errorText[CURL_ERROR_SIZE] = {};
};

namespace {

constexpr std::int64_t NsPerMs = 1'000'000;
constexpr int EpollBatch = 8;

std::once_flag curlReady;
bool curlStarted = false;

// libcurl's functions, once LoadedCurl has given them (every fetch that
// was set up, and what it calls, has them).
const CurlLibrary& Curl() { return *LoadedCurl(); }

bool StartCurl(std::string* problem)
{
    const CurlLibrary* curl = LoadedCurl(problem);
    if (curl == nullptr)
        return false;
    std::call_once(curlReady,
                   [curl] { curlStarted = curl->global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return curlStarted;
}

// The URL without the user name and password of its authority, for when
// libcurl's parser cannot be had.
std::string WithoutCredentials(const std::string& url)
{
    std::size_t scheme = url.find("://");
    if (scheme == std::string::npos)
        return url;
    std::size_t start = scheme + 3;
    std::size_t end = url.find_first_of("/?#", start);
    std::size_t at = url.rfind('@', end == std::string::npos ? std::string::npos : end - 1);
    if (at == std::string::npos || at < start)
        return url;
    return url.substr(0, start) + url.substr(at + 1);
}

std::string Lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string Trimmed(const std::string& text)
{
    std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return "";
    std::size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

std::string PercentDecoded(const std::string& text)
{
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() + 0 && std::isxdigit(static_cast<unsigned char>(text[i + 1])) != 0 &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2])) != 0) {
            decoded.push_back(static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16)));
            i += 2;
        } else {
            decoded.push_back(text[i]);
        }
    }
    return decoded;
}

// The base name in a name that may hold a path: what follows its last '/'
// or '\', up to a NUL; nothing for "." and "..".
std::string BaseOnly(std::string name)
{
    name = name.substr(0, name.find('\0'));
    std::size_t slash = name.find_last_of("/\\");
    if (slash != std::string::npos)
        name = name.substr(slash + 1);
    if (name == "." || name == "..")
        return "";
    return name;
}

// The file name of a Content-Disposition value: filename* (RFC 6266,
// charset'language'percent-encoded) before filename (a token or a quoted
// string); only its base name.
std::string DispositionName(const std::string& value)
{
    std::string plain;
    std::string extended;
    std::size_t at = value.find(';');
    while (at != std::string::npos) {
        std::size_t start = at + 1;
        std::size_t equals = value.find('=', start);
        if (equals == std::string::npos)
            break;
        std::string key = Lower(Trimmed(value.substr(start, equals - start)));
        std::size_t from = equals + 1;
        while (from < value.size() && (value[from] == ' ' || value[from] == '\t'))
            ++from;
        std::string parameter;
        if (from < value.size() && value[from] == '"') {
            std::size_t i = from + 1;
            for (; i < value.size() && value[i] != '"'; ++i) {
                if (value[i] == '\\' && i + 1 < value.size())
                    ++i;
                parameter.push_back(value[i]);
            }
            at = value.find(';', i);
        } else {
            at = value.find(';', from);
            parameter = Trimmed(value.substr(from, at == std::string::npos ? std::string::npos : at - from));
        }
        if (key == "filename*") {
            std::size_t quote = parameter.find('\'');
            std::size_t second = quote == std::string::npos ? std::string::npos : parameter.find('\'', quote + 1);
            if (second != std::string::npos)
                extended = PercentDecoded(parameter.substr(second + 1));
        } else if (key == "filename") {
            plain = parameter;
        }
    }
    return BaseOnly(extended.empty() ? plain : extended);
}

// A part of a URL, through curl's parser; empty when it has none.
std::string UrlPart(const std::string& url, CURLUPart part)
{
    CURLU* parsed = Curl().url();
    std::string text;
    char* value = nullptr;
    if (parsed != nullptr && Curl().url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        Curl().url_get(parsed, part, &value, 0) == CURLUE_OK && value != nullptr)
        text = value;
    Curl().free(value);
    Curl().url_cleanup(parsed);
    return text;
}

bool IsJpegName(const std::string& name)
{
    std::size_t dot = name.rfind('.');
    return dot != std::string::npos && dot > 0 && IsJpegExtension(name.c_str() + dot);
}

// The name of the fetched file, once its final response has begun.
std::string NameOfFetch(UrlFetch& fetch)
{
    std::string name = fetch.givenName;
    if (name.empty()) {
        char* effective = nullptr;
        Curl().easy_getinfo(fetch.easy, CURLINFO_EFFECTIVE_URL, &effective);
        std::string finalUrl = effective != nullptr ? effective : fetch.url;
        std::string path = UrlPart(finalUrl, CURLUPART_PATH);
        name = BaseOnly(PercentDecoded(path.substr(path.find_last_of('/') + 1)));
        if (name.empty())
            name = BaseOnly(UrlPart(finalUrl, CURLUPART_HOST));
    }
    bool saysJpeg = fetch.contentType == "image/jpeg" || fetch.contentType == "image/pjpeg" ||
                    fetch.contentType == "image/jpg";
    if (saysJpeg && !IsJpegName(name))
        name += ".jpg";
    return name;
}

std::int64_t Now() { return SenderClock(); }

// Socket callback, called by libcurl inside curl_multi_socket_action
// whenever what it waits for on one of its sockets changes: keeps the
// epoll descriptor's set in step. Returns 0.
int OnSocket(CURL*, curl_socket_t socket, int what, void* user, void*)
{
    auto& fetch = *static_cast<UrlFetch*>(user);
    epoll_event event{};
    event.data.fd = socket;
    if (what == CURL_POLL_REMOVE) {
        (void)epoll_ctl(fetch.epoll, EPOLL_CTL_DEL, socket, &event);
        return 0;
    }
    event.events = ((what & CURL_POLL_IN) != 0 ? EPOLLIN : 0u) |
                   ((what & CURL_POLL_OUT) != 0 ? EPOLLOUT : 0u);
    if (epoll_ctl(fetch.epoll, EPOLL_CTL_MOD, socket, &event) != 0)
        (void)epoll_ctl(fetch.epoll, EPOLL_CTL_ADD, socket, &event);
    return 0;
}

// Timer callback, called by libcurl whenever the time by which it wants
// its timeout handled changes (-1: none). Returns 0.
int OnTimer(CURLM*, long timeoutMs, void* user)
{
    auto& fetch = *static_cast<UrlFetch*>(user);
    fetch.timerAt = timeoutMs < 0 ? 0 : Now() + timeoutMs * NsPerMs;
    return 0;
}

// Header callback, called by libcurl with each header line of each
// response (redirects too): keeps the status line's reason, the file name
// and the content type of the latest response. Returns the bytes taken.
std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& fetch = *static_cast<UrlFetch*>(user);
    std::string line = Trimmed(std::string(data, size * count));
    if (line.rfind("HTTP/", 0) == 0) {
        fetch.givenName.clear();
        fetch.contentType.clear();
        std::size_t space = line.find(' ');
        std::size_t second = space == std::string::npos ? std::string::npos : line.find(' ', space + 1);
        fetch.reason = second == std::string::npos ? "" : line.substr(second + 1);
        return size * count;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string::npos)
        return size * count;
    std::string key = Lower(Trimmed(line.substr(0, colon)));
    std::string value = Trimmed(line.substr(colon + 1));
    if (key == "content-disposition")
        fetch.givenName = DispositionName(value);
    else if (key == "content-type")
        fetch.contentType = Lower(Trimmed(value.substr(0, value.find(';'))));
    return size * count;
}

// Write callback, called by libcurl with each piece of the final
// response's body: holds it for the core. Returns the bytes taken,
// CURL_WRITEFUNC_PAUSE while the buffer is full, or CURL_WRITEFUNC_ERROR
// to end a response with an error status.
std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& fetch = *static_cast<UrlFetch*>(user);
    std::size_t bytes = size * count;
    if (!fetch.bodyBegun) {
        Curl().easy_getinfo(fetch.easy, CURLINFO_RESPONSE_CODE, &fetch.status);
        if (fetch.status >= 400) {
            fetch.httpError = true;
            return CURL_WRITEFUNC_ERROR;
        }
        fetch.bodyBegun = true;
    }
    if (fetch.buffer.size() - fetch.bufferAt >= FetchBufferLimit) {
        fetch.paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    fetch.buffer.insert(fetch.buffer.end(), data, data + bytes);
    fetch.received += bytes;
    return bytes;
}

// Lets curl do what its sockets and its timer ask for, without waiting.
void DriveFetch(UrlFetch& fetch)
{
    int running = 0;
    epoll_event events[EpollBatch];
    int ready = epoll_wait(fetch.epoll, events, EpollBatch, 0);
    for (int i = 0; i < ready; ++i) {
        int mask = ((events[i].events & (EPOLLIN | EPOLLHUP)) != 0 ? CURL_CSELECT_IN : 0) |
                   ((events[i].events & EPOLLOUT) != 0 ? CURL_CSELECT_OUT : 0) |
                   ((events[i].events & EPOLLERR) != 0 ? CURL_CSELECT_ERR : 0);
        Curl().multi_socket_action(fetch.multi, events[i].data.fd, mask, &running);
    }
    if (fetch.timerAt != 0 && Now() >= fetch.timerAt) {
        fetch.timerAt = 0;
        Curl().multi_socket_action(fetch.multi, CURL_SOCKET_TIMEOUT, 0, &running);
    }
    int left = 0;
    while (CURLMsg* message = Curl().multi_info_read(fetch.multi, &left)) {
        if (message->msg == CURLMSG_DONE) {
            fetch.done = true;
            fetch.result = message->data.result;
        }
    }
}

// What went wrong, in curl's words or the response's.
std::string FailureText(const UrlFetch& fetch)
{
    if (fetch.httpError || (fetch.result == CURLE_OK && fetch.status >= 400))
        return "HTTP " + std::to_string(fetch.status) + (fetch.reason.empty() ? "" : " " + fetch.reason);
    if (fetch.errorText[0] != '\0')
        return fetch.errorText;
    return Curl().easy_strerror(fetch.result);
}

// Moves held body bytes to the core; unpauses a download that waited for
// room.
std::size_t TakeHeld(UrlFetch& fetch, std::uint8_t* buffer, std::size_t count)
{
    std::size_t held = fetch.buffer.size() - fetch.bufferAt;
    std::size_t taken = std::min(held, count);
    std::memcpy(buffer, fetch.buffer.data() + fetch.bufferAt, taken);
    fetch.bufferAt += taken;
    if (fetch.bufferAt == fetch.buffer.size()) {
        fetch.buffer.clear();
        fetch.bufferAt = 0;
    }
    if (fetch.paused && fetch.buffer.size() - fetch.bufferAt < FetchBufferLimit / 2) {
        fetch.paused = false;
        Curl().easy_pause(fetch.easy, CURLPAUSE_CONT);
    }
    return taken;
}

void WaitForCurl(UrlFetch& fetch, SendSource* source)
{
    source->waitFd = fetch.epoll;
    source->waitDeadline = fetch.timerAt;
}

// Source callback, called by SendSessionFile before it announces the file
// and after each wait: 1 once the final response's body has begun (or it
// ended without one), 0 to wait for curl's sockets or timer, -1 when the
// fetch failed (its line told).
int UrlReady(SendSource* source)
{
    auto& fetch = *static_cast<UrlFetch*>(source->context);
    DriveFetch(fetch);
    bool ready = fetch.bodyBegun;
    if (!ready && fetch.done) {
        Curl().easy_getinfo(fetch.easy, CURLINFO_RESPONSE_CODE, &fetch.status);
        if (fetch.result != CURLE_OK || fetch.status >= 400) {
            fetch.failed = true;
            SenderComplain(fetch.program, ShownUrl(fetch.url) + ": " + FailureText(fetch));
            return -1;
        }
        ready = true;
    }
    if (!ready) {
        WaitForCurl(fetch, source);
        return 0;
    }
    fetch.name = NameOfFetch(fetch);
    source->name = fetch.name;
    curl_off_t length = -1;
    if (Curl().easy_getinfo(fetch.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length >= 0)
        source->total = static_cast<std::uint64_t>(length);
    return 1;
}

// Source callback, called by SendSessionFile whenever it wants more of the
// body: bytes handed over, 0 at its end (endsCut set when the download
// broke off), -2 to wait for curl's sockets or timer.
std::int64_t UrlRead(SendSource* source, std::uint8_t* buffer, std::size_t count, int*)
{
    auto& fetch = *static_cast<UrlFetch*>(source->context);
    std::size_t taken = TakeHeld(fetch, buffer, count);
    if (taken == 0) {
        DriveFetch(fetch);
        taken = TakeHeld(fetch, buffer, count);
    }
    if (taken > 0)
        return static_cast<std::int64_t>(taken);
    if (fetch.done) {
        if (fetch.result != CURLE_OK) {
            fetch.failed = true;
            source->endsCut = true;
            source->cutReason = "the download broke off after " + std::to_string(fetch.received) +
                                " bytes: " + FailureText(fetch) + " (its end was sent early)";
        }
        return 0;
    }
    WaitForCurl(fetch, source);
    return -2;
}

}  // namespace

bool IsFetchedUrl(const std::string& text)
{
    return strncasecmp(text.c_str(), "http://", 7) == 0 || strncasecmp(text.c_str(), "https://", 8) == 0;
}

std::string ShownUrl(const std::string& url)
{
    if (LoadedCurl() == nullptr)
        return PrintableText(WithoutCredentials(url));
    std::string shown = url;
    CURLU* parsed = Curl().url();
    char* value = nullptr;
    if (parsed != nullptr &&
        Curl().url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        Curl().url_set(parsed, CURLUPART_USER, nullptr, 0);
        Curl().url_set(parsed, CURLUPART_PASSWORD, nullptr, 0);
        if (Curl().url_get(parsed, CURLUPART_URL, &value, 0) == CURLUE_OK && value != nullptr)
            shown = value;
    }
    Curl().free(value);
    Curl().url_cleanup(parsed);
    return PrintableText(shown);
}

UrlFetch* StartUrlFetch(const std::string& url, std::uint64_t bytesPerSecond, const char* program)
{
    auto* fetch = new UrlFetch;
    fetch->program = program;
    fetch->url = url;
    fetch->epoll = epoll_create1(EPOLL_CLOEXEC);
    std::string problem;
    if (!StartCurl(&problem) || fetch->epoll < 0 || (fetch->multi = Curl().multi_init()) == nullptr ||
        (fetch->easy = Curl().easy_init()) == nullptr) {
        SenderComplain(program, ShownUrl(url) + ": cannot set up the download" +
                                    (problem.empty() ? "" : ": " + problem));
        fetch->failed = true;
        return fetch;
    }
    CURL* easy = fetch->easy;
    Curl().easy_setopt(easy, CURLOPT_URL, url.c_str());
    Curl().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    Curl().easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    Curl().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    Curl().easy_setopt(easy, CURLOPT_MAXREDIRS, FetchRedirectLimit);
    Curl().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    Curl().easy_setopt(easy, CURLOPT_USERAGENT, program);
    Curl().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, FetchConnectLimitSeconds);
    Curl().easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    Curl().easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, FetchStallLimitSeconds);
    Curl().easy_setopt(easy, CURLOPT_ERRORBUFFER, fetch->errorText);
    Curl().easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
    Curl().easy_setopt(easy, CURLOPT_HEADERDATA, fetch);
    Curl().easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
    Curl().easy_setopt(easy, CURLOPT_WRITEDATA, fetch);
    if (bytesPerSecond > 0)
        Curl().easy_setopt(easy, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(bytesPerSecond));
    const char* bundle = std::getenv("CURL_CA_BUNDLE");
    if (bundle != nullptr && bundle[0] != '\0')
        Curl().easy_setopt(easy, CURLOPT_CAINFO, bundle);
    Curl().multi_setopt(fetch->multi, CURLMOPT_SOCKETFUNCTION, OnSocket);
    Curl().multi_setopt(fetch->multi, CURLMOPT_SOCKETDATA, fetch);
    Curl().multi_setopt(fetch->multi, CURLMOPT_TIMERFUNCTION, OnTimer);
    Curl().multi_setopt(fetch->multi, CURLMOPT_TIMERDATA, fetch);
    Curl().multi_add_handle(fetch->multi, easy);
    return fetch;
}

void EndUrlFetch(UrlFetch* fetch)
{
    if (fetch == nullptr)
        return;
    if (fetch->multi != nullptr && fetch->easy != nullptr)
        Curl().multi_remove_handle(fetch->multi, fetch->easy);
    if (fetch->easy != nullptr)
        Curl().easy_cleanup(fetch->easy);
    if (fetch->multi != nullptr)
        Curl().multi_cleanup(fetch->multi);
    if (fetch->epoll >= 0)
        close(fetch->epoll);
    delete fetch;
}

SendSource UrlSource(UrlFetch* fetch)
{
    SendSource source;
    source.ready = UrlReady;
    source.read = UrlRead;
    source.context = fetch;
    source.waitFd = fetch->epoll;
    source.sendPartial = true;
    source.waitingFor = "waiting for the server";
    source.shownAs = ShownUrl(fetch->url);
    if (fetch->failed)
        source.ready = [](SendSource*) { return -1; };
    return source;
}

std::string FetchedName(const UrlFetch* fetch) { return fetch->name; }

bool UrlFetchFailed(const UrlFetch* fetch) { return fetch->failed; }
