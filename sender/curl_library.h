// libcurl as the downloads use it, loaded on first use instead of linked:
// every start of orvik-view and orvik-send would otherwise map and relocate
// libcurl and the thirty-odd libraries it needs (TLS, Kerberos, LDAP, SSH,
// ...), which only a download uses. The functions keep libcurl's own
// types, from its header.
#pragma once

#include <curl/curl.h>

#include <string>

struct CurlLibrary {
    decltype(&curl_global_init) global_init;
    decltype(&curl_easy_init) easy_init;
    decltype(&curl_easy_setopt) easy_setopt;
    decltype(&curl_easy_getinfo) easy_getinfo;
    decltype(&curl_easy_pause) easy_pause;
    decltype(&curl_easy_strerror) easy_strerror;
    decltype(&curl_easy_cleanup) easy_cleanup;
    decltype(&curl_free) free;
    decltype(&curl_multi_init) multi_init;
    decltype(&curl_multi_setopt) multi_setopt;
    decltype(&curl_multi_add_handle) multi_add_handle;
    decltype(&curl_multi_remove_handle) multi_remove_handle;
    decltype(&curl_multi_socket_action) multi_socket_action;
    decltype(&curl_multi_info_read) multi_info_read;
    decltype(&curl_multi_cleanup) multi_cleanup;
    decltype(&curl_url) url;
    decltype(&curl_url_set) url_set;
    decltype(&curl_url_get) url_get;
    decltype(&curl_url_cleanup) url_cleanup;
};

// libcurl's functions, loaded (once, on any thread) the first time they are
// asked for; null when libcurl cannot be loaded or lacks one of them, with
// the loader's reason in *problem when given. The library stays loaded
// until the process ends.
const CurlLibrary* LoadedCurl(std::string* problem = nullptr);
