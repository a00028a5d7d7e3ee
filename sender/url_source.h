// Downloads for the sender core: a source that fetches an http:// or
// https:// URL with libcurl and hands its body over as it arrives, so the
// picture builds up while it downloads. The file is announced once the
// final response (after redirects) has begun to come with a success status,
// under a name taken from it: the file name the response gives
// (Content-Disposition), else the last path segment of the final URL,
// percent-decoded; only a base name ever, never a path. A response that
// says it is a JPEG (image/jpeg) under a name that is not a JPEG name gets
// ".jpg" added.
//
// TLS is verified against the system's certificates, or the bundle named
// by CURL_CA_BUNDLE (as for curl); redirects go to http and https only.
// An HTTP error, a TLS failure or a failed connection before any of the
// body came is one line naming the URL, and nothing is announced; a
// connection lost part-way ends the file cut short with one line. Assumes
// one thread per fetch; libcurl is set up once per process here.
#pragma once

#include <cstdint>
#include <string>

#include "sender/send_core.h"

// The timing bounds of a download, beside each other.
// A connection that is not made within this long fails.
constexpr long FetchConnectLimitSeconds = 30;
// A download from which nothing has come for this long counts as lost
// (below the viewer's own stall limit of 60 s for an announced file).
constexpr long FetchStallLimitSeconds = 30;
// The most redirects followed.
constexpr long FetchRedirectLimit = 20;
// The body bytes held while the viewer has not taken them; above it the
// download pauses.
constexpr std::size_t FetchBufferLimit = 256 * 1024;

// True when text is a URL that is fetched (http:// or https://, any case).
bool IsFetchedUrl(const std::string& text);

// The URL as lines show it: without a user name or password, made
// printable.
std::string ShownUrl(const std::string& url);

struct UrlFetch;

// Starts fetching url at most bytesPerSecond (0: as fast as it comes), for
// the lines of program. Null when libcurl cannot be set up (a line said so).
UrlFetch* StartUrlFetch(const std::string& url, std::uint64_t bytesPerSecond, const char* program);
// Ends the fetch and releases it.
void EndUrlFetch(UrlFetch* fetch);

// The source over the fetch: ready once the body begins (or the fetch
// failed: -1, its line told), then its bytes as they come.
SendSource UrlSource(UrlFetch* fetch);

// The name the file is announced under; valid once the source is ready.
std::string FetchedName(const UrlFetch* fetch);

// True when the fetch failed (before or during the body): its line told.
bool UrlFetchFailed(const UrlFetch* fetch);
