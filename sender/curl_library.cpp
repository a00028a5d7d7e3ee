// Loads libcurl by its soname, the one the build's headers belong to, and
// takes each function the downloads use from it.
#include "sender/curl_library.h"

#include <dlfcn.h>

#include <mutex>

namespace {

// LoadedCurl runs LoadCurl once; it opens the library, and Take fills curlLibrary one pointer at a
// time. The outcome stays in loadedCurl and loadProblem, written only during that run, so callers
// read them afterwards without a lock.
constexpr const char CurlSoname[] = "libcurl.so.4";

std::once_flag curlLoad;
CurlLibrary curlLibrary{};
// Set only after every lookup has succeeded, so a partly filled table is never handed out.
const CurlLibrary* loadedCurl = nullptr;
std::string loadProblem;

template <typename Function>
bool Take(void* library, const char* name, Function* function)
{
    *function = reinterpret_cast<Function>(dlsym(library, name));
    if (*function == nullptr)
        loadProblem = std::string(CurlSoname) + " has no " + name;
    return *function != nullptr;
}

void LoadCurl()
{
    // RTLD_NOW makes an unresolved function fail here instead of at a later call; RTLD_LOCAL keeps
    // libcurl's symbols from resolving references in libraries loaded afterwards.
    void* library = dlopen(CurlSoname, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        // dlerror clears its message when read, so it is called once and the result kept.
        const char* reason = dlerror();
        loadProblem = reason != nullptr ? reason : std::string(CurlSoname) + " cannot be loaded";
        return;
    }
    CurlLibrary& c = curlLibrary;
    // The chain stops at the first missing function, so loadProblem names that one and the later
    // pointers stay null.
    bool all = Take(library, "curl_global_init", &c.global_init) &&
               Take(library, "curl_easy_init", &c.easy_init) &&
               Take(library, "curl_easy_setopt", &c.easy_setopt) &&
               Take(library, "curl_easy_getinfo", &c.easy_getinfo) &&
               Take(library, "curl_easy_pause", &c.easy_pause) &&
               Take(library, "curl_easy_strerror", &c.easy_strerror) &&
               Take(library, "curl_easy_cleanup", &c.easy_cleanup) &&
               Take(library, "curl_free", &c.free) &&
               Take(library, "curl_multi_init", &c.multi_init) &&
               Take(library, "curl_multi_setopt", &c.multi_setopt) &&
               Take(library, "curl_multi_add_handle", &c.multi_add_handle) &&
               Take(library, "curl_multi_remove_handle", &c.multi_remove_handle) &&
               Take(library, "curl_multi_socket_action", &c.multi_socket_action) &&
               Take(library, "curl_multi_info_read", &c.multi_info_read) &&
               Take(library, "curl_multi_cleanup", &c.multi_cleanup) &&
               Take(library, "curl_url", &c.url) && Take(library, "curl_url_set", &c.url_set) &&
               Take(library, "curl_url_get", &c.url_get) &&
               Take(library, "curl_url_cleanup", &c.url_cleanup);
    if (all)
        loadedCurl = &curlLibrary;
}

}  // namespace

const CurlLibrary* LoadedCurl(std::string* problem)
{
    // A failed load also uses up the flag: later calls return null with the same reason, without a
    // retry.
    std::call_once(curlLoad, LoadCurl);
    if (loadedCurl == nullptr && problem != nullptr)
        *problem = loadProblem;
    return loadedCurl;
}
