/*
 * Declares the opaque window handle, result codes, size hints, native-handle kinds, version
 * structures and the functions the launcher calls. Everything sits inside extern "C", so the names
 * link unmangled against the library's symbols.
 */
#pragma once

// Declarations of the webview library's C interface (version 0.12) for the functions the
// launcher calls. The prebuilt library ships without a header, so they are written here from
// the library's documented API; types and values must match that ABI exactly.

#ifdef __cplusplus
extern "C" {
#endif

typedef void* webview_t;

// The values are spelled out because callers compare them with the integers the library returns.
typedef enum {
  WEBVIEW_ERROR_MISSING_DEPENDENCY = -5,
  WEBVIEW_ERROR_CANCELED = -4,
  WEBVIEW_ERROR_INVALID_STATE = -3,
  WEBVIEW_ERROR_INVALID_ARGUMENT = -2,
  WEBVIEW_ERROR_UNSPECIFIED = -1,
  WEBVIEW_ERROR_OK = 0,
  WEBVIEW_ERROR_DUPLICATE = 1,
  WEBVIEW_ERROR_NOT_FOUND = 2
} webview_error_t;

// These enumerators are unnumbered, so they take 0 to 3 in order; reordering them would change
// what the library receives.
typedef enum { WEBVIEW_HINT_NONE, WEBVIEW_HINT_MIN, WEBVIEW_HINT_MAX, WEBVIEW_HINT_FIXED } webview_hint_t;

typedef enum {
  WEBVIEW_NATIVE_HANDLE_KIND_UI_WINDOW,
  WEBVIEW_NATIVE_HANDLE_KIND_UI_WIDGET,
  WEBVIEW_NATIVE_HANDLE_KIND_BROWSER_CONTROLLER
} webview_native_handle_kind_t;

typedef struct {
  unsigned int major;
  unsigned int minor;
  unsigned int patch;
} webview_version_t;

typedef struct {
  webview_version_t version;
  // The fixed-size arrays are part of the struct's layout, so their lengths must stay as they are
  // for the returned pointer to be read correctly.
  char version_number[32];
  char pre_release[48];
  char build_metadata[48];
} webview_version_info_t;

webview_t webview_create(int debug, void* window);
webview_error_t webview_destroy(webview_t w);
webview_error_t webview_run(webview_t w);
webview_error_t webview_terminate(webview_t w);
webview_error_t webview_dispatch(webview_t w, void (*fn)(webview_t w, void* arg), void* arg);
void* webview_get_native_handle(webview_t w, webview_native_handle_kind_t kind);
webview_error_t webview_set_title(webview_t w, const char* title);
webview_error_t webview_set_size(webview_t w, int width, int height, webview_hint_t hints);
webview_error_t webview_navigate(webview_t w, const char* url);
webview_error_t webview_set_html(webview_t w, const char* html);
webview_error_t webview_init(webview_t w, const char* js);
webview_error_t webview_eval(webview_t w, const char* js);
// The callback receives an id and the request text. webview_return answers that call by passing
// the same id back with a status and a result.
webview_error_t webview_bind(webview_t w, const char* name, void (*fn)(const char* id, const char* req, void* arg),
                             void* arg);
webview_error_t webview_return(webview_t w, const char* id, int status, const char* result);
const webview_version_info_t* webview_version(void);

#ifdef __cplusplus
}
#endif
