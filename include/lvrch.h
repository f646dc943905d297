/*
 * lvrch.h - the LumiView handler interface and the flat exports of the EMBY
 * handler, libcorvane-lumiview-emby-client.so.
 *
 * Every operation answers with a status code and a JSON text written into a
 * buffer that the caller supplies (`out`, `cap`). A buffer counts only when
 * `out` is non-NULL and `cap` > 0; the text is then copied whole with its NUL
 * or, when it does not fit, only out[0] is set to NUL. The thread's last
 * result and last error stay readable through lvemby_result_json() and
 * lvemby_last_error().
 *
 * Every function may be called from any thread at any time; none needs an
 * initialisation call. Texts returned by the library belong to it: they stay
 * valid until the same thread's next call that sets the same slot, and the
 * caller never frees them.
 *
 * Usable from C (C99 or later) and from C++.
 */
#ifndef LVRCH_H
#define LVRCH_H

#include "corvane-io.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define LVRCH_API
#else
#define LVRCH_API __attribute__((visibility("default")))
#endif

/*
 * Status codes; the set only ever grows at the end. Each names one kind of
 * failure, except running out of memory, which is reported under the status
 * of the step it stopped (the message is then "out of memory"): reading the
 * settings gives LVRCH_E_CONFIG, the HTTP exchange LVRCH_E_NETWORK, building
 * a request or a result and reading an answer LVRCH_E_PROTOCOL, and the fake
 * transport's setters LVRCH_E_BUFFER.
 */
enum {
  LVRCH_OK = 0,
  LVRCH_E_AUTH = -1,          /* the server refused the credentials (HTTP 401/403) */
  LVRCH_E_NOTFOUND = -2,      /* no such item or folder, or no item id in an entry */
  LVRCH_E_RATE = -3,          /* the server answered HTTP 429 */
  LVRCH_E_NETWORK = -4,       /* no transport, transport failure, 408, 500 and above, or 0 */
  LVRCH_E_PROTOCOL = -5,      /* an answer Emby would not send (and see above) */
  LVRCH_E_NOTSUPPORTED = -6,  /* downloads, writes, the built-in transport, no media source */
  LVRCH_E_REFUSED_WRITE = -7, /* reserved by the host interface; never raised here */
  LVRCH_E_CONFIG = -8,        /* settings rejected, not an Emby server, bad transport table */
  LVRCH_E_BUFFER = -9         /* the output buffer cannot hold the result */
};

/*
 * The handler table. `io` is the host's transport for this one call (NULL
 * makes the operation fail with "no transport" once the settings are read).
 *
 * validate:   {"FullUrl":...} plus "ID" when the settings carry none.
 * list:       the item-list JSON of a folder; NULL or "" is the top level.
 * stream_url: {"url":...,"headers":{"X-Emby-Token":...},"id":...,...} for
 *             an entry document that a listing returned.
 * download:   always LVRCH_E_NOTSUPPORTED.
 */
typedef struct lvrch_handler {
  const char *runtime_type; /* "EMBY" */
  unsigned int caps;        /* 0x33 */
  int (*validate)(const corvane_io *io, const char *settings_json, char *out, int cap);
  int (*list)(const corvane_io *io, const char *settings_json, const char *folder_id, char *out,
              int cap);
  int (*stream_url)(const corvane_io *io, const char *settings_json, const char *entry_json,
                    char *out, int cap);
  int (*download)(const corvane_io *io, const char *settings_json, const char *config_json,
                  char *out, int cap);
} lvrch_handler;

/* The constant handler table; always the same non-NULL pointer, valid for
 * as long as the library is loaded. Touches no state. */
LVRCH_API const lvrch_handler *lvrch_get(void);

/* Constants: the library's version ("MAJOR.MINOR.PATCH", the version it was
 * built as), "EMBY" and 51 (0x33). They touch no state. */
LVRCH_API const char *lvemby_version(void);
LVRCH_API const char *lvemby_runtime_type(void);
LVRCH_API int lvemby_caps(void);

/*
 * The calling thread's last result JSON and last error message; never NULL
 * (the empty text before the first operation). Valid until the thread's next
 * call that sets them. A message shows the password, API key and token as
 * "***", plain or percent-encoded, except a secret of 1 to 3 bytes: so short
 * a text is left as it stands, since masking every occurrence of it would
 * make messages unreadable.
 */
LVRCH_API const char *lvemby_result_json(void);
LVRCH_API const char *lvemby_last_error(void);

/*
 * The four operations on the process-wide transport (see lvemby_set_io).
 * With a buffer they behave as the table's entries. Without one (out_json
 * NULL or cap <= 0) a successful operation returns LVRCH_OK and leaves its
 * JSON for lvemby_result_json(); failures return their status as usual.
 */
LVRCH_API int lvemby_validate(const char *settings_json, char *out_json, int cap);
LVRCH_API int lvemby_list(const char *settings_json, const char *folder_id, char *out_json,
                          int cap);
LVRCH_API int lvemby_stream_url(const char *settings_json, const char *entry_json, char *out_json,
                                int cap);
LVRCH_API int lvemby_download(const char *settings_json, const char *config_json, char *out_json,
                              int cap);

/* The handler has no write operations: 0 gives LVRCH_OK with the thread's
 * result and error emptied; non-zero gives LVRCH_E_NOTSUPPORTED with the
 * message "EMBY has no write operations". */
LVRCH_API int lvemby_allow_writes(int enable);

/*
 * Selects the process-wide transport of the flat operations. The library
 * copies the four members, so `io` itself need not outlive the call; its
 * ctx and functions must stay usable while the selection lasts and while
 * calls that started under it are still running. NULL clears the selection
 * (no transport). A table without http_get or http_post: LVRCH_E_CONFIG and
 * the selection is unchanged.
 */
LVRCH_API int lvemby_set_io(const corvane_io *io);
/* Would select the built-in transport; the library has none, so it always
 * returns LVRCH_E_NOTSUPPORTED and leaves the selection unchanged. */
LVRCH_API int lvemby_use_curl(void);
/* Selects the scripted fake transport (lvemby_fake_*) for the flat
 * operations of every thread; always LVRCH_OK. */
LVRCH_API int lvemby_use_fake(void);

/*
 * The canonical server base URL of a settings document (credentials not
 * required), or NULL with the message in lvemby_last_error(). The text is
 * valid until the thread's next lvemby_full_url or lvemby_redact call.
 */
LVRCH_API const char *lvemby_full_url(const char *settings_json);
/*
 * `url` with its user-info dropped and the values of api_key, apikey,
 * x-emby-token, accesstoken, pw and password replaced by "***". NULL gives
 * "". Valid until the thread's next lvemby_redact or lvemby_full_url call.
 */
LVRCH_API const char *lvemby_redact(const char *url);
/*
 * One raw Emby /Items answer page in, the item-list JSON out, as a listing
 * writes it (no session, no request). A NULL body or an answer that cannot
 * be read: LVRCH_E_PROTOCOL with the message in lvemby_last_error(), and the
 * buffer left untouched (no error envelope is written). A success fills the
 * buffer, or sets out_json[0] to NUL and returns LVRCH_E_BUFFER when it does
 * not fit; without a buffer it returns LVRCH_OK. In every success case the
 * JSON is also in lvemby_result_json().
 */
LVRCH_API int lvemby_parse_items(const char *body, char *out_json, int cap);
/* Forgets every cached log-in token of the process, so that the next
 * operation with a user name logs in afresh. Open sessions keep their copies. */
LVRCH_API void lvemby_forget_tokens(void);

/*
 * The fake transport, for tests and demos. Routes match a method ("GET" or
 * "POST") and an exact URL; unmatched requests are answered 404.
 *
 * lvemby_fake_reset: forgets every route, counter and recorded request.
 * lvemby_fake_set:  `method` `url` answers `http_code` with `body` (NULL: "").
 * lvemby_fake_fail: `method` `url` fails with `transport_error`
 *                   (NULL: "connection refused").
 *   Both: LVRCH_OK, LVRCH_E_CONFIG for a bad method or NULL url,
 *   LVRCH_E_BUFFER when memory runs out. A second declaration of the same
 *   route replaces its answer and keeps its counters.
 * lvemby_fake_calls: requests served by the routes of `url` (of either
 *   method when `method` is NULL); with a NULL url, all requests since the
 *   last reset.
 * lvemby_fake_last_body: the body last posted to `url`, or "".
 * lvemby_fake_last_url:  the URL of the most recent request, or "".
 *   Both texts are per thread, valid until the thread's next call of either.
 */
LVRCH_API void lvemby_fake_reset(void);
LVRCH_API int lvemby_fake_set(const char *method, const char *url, int http_code, const char *body);
LVRCH_API int lvemby_fake_fail(const char *method, const char *url, const char *transport_error);
LVRCH_API int lvemby_fake_calls(const char *method, const char *url);
LVRCH_API const char *lvemby_fake_last_body(const char *url);
LVRCH_API const char *lvemby_fake_last_url(void);

#ifdef __cplusplus
}
#endif

#endif /* LVRCH_H */
