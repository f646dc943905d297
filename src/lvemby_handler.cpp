// The handler table, its entries, the operation runner and the result
// envelope in which every operation ends.
#include <string.h>

#include "lvemby_internal.h"

namespace {

// Reads an entry's settings into `cfg`: LVRCH_OK, or the entry's status
// after finish() has reported the settings' failure (`cfg` then cleared).
int open_settings(const char *settings_json, lvemby_cfg *cfg, char *out, int cap) {
  char msg[LVEMBY_MSG_SIZE] = {0};
  int rc = lvemby_cfg_parse(settings_json, LVEMBY_CREDS_REQUIRED, cfg, msg, sizeof msg);
  return rc == LVRCH_OK ? rc : finish(rc, nullptr, msg, nullptr, nullptr, out, cap);
}

// The failure of an entry called without a transport.
int no_transport(char *msg, size_t mn) {
  lvemby_msgf(msg, mn, "no transport");
  return LVRCH_E_NETWORK;
}

int op_list(lvemby_sess *s, const void *arg, lvemby_buf *out, char *msg, size_t mn) {
  lvemby_items items = {};
  int rc = lvemby_do_list(s, (const char *)arg, &items, msg, mn);
  if (rc == LVRCH_OK && lvemby_items_finish(&items, out)) {
    rc = lvemby_oom(msg, mn);
  }
  lvemby_items_free(&items);
  return rc;
}

int op_stream(lvemby_sess *s, const void *arg, lvemby_buf *out, char *msg, size_t mn) {
  return lvemby_do_stream(s, (const char *)arg, out, msg, mn);
}

// The shape of every entry that reaches the server: settings, transport
// check, `body(cfg, session, result, msg, mn)`, then finish() with the
// token the session holds (none when `body` opened no session).
template <typename Body>
int entry(const corvane_io *io, const char *settings_json, char *out, int cap, Body body) {
  lvemby_cfg cfg;
  int rc = open_settings(settings_json, &cfg, out, cap);
  if (rc != LVRCH_OK) return rc;
  lvemby_buf result = {};
  char msg[LVEMBY_MSG_SIZE] = {0};
  lvemby_sess s = {};
  rc = io ? body(&cfg, &s, &result, msg, sizeof msg) : no_transport(msg, sizeof msg);
  rc = finish(rc, &result, msg, &cfg, s.token, out, cap);
  lvemby_sess_close(&s);
  lvemby_buf_free(&result);
  lvemby_cfg_free(&cfg);
  return rc;
}

int h_validate(const corvane_io *io, const char *settings_json, char *out, int cap) {
  return entry(io, settings_json, out, cap,
               [&](const lvemby_cfg *cfg, lvemby_sess *, lvemby_buf *result, char *msg, size_t mn) {
                 return lvemby_do_validate(io, cfg, cfg->id, result, msg, mn);
               });
}

// Ends an entry whose argument was refused before any request: a settings
// error wins over the argument's, and no transport is needed for either.
int refuse(int rc, char *msg, const char *settings_json, char *out, int cap) {
  lvemby_cfg cfg;
  int crc = open_settings(settings_json, &cfg, out, cap);
  if (crc != LVRCH_OK) return crc;
  rc = finish(rc, nullptr, msg, &cfg, nullptr, out, cap);
  lvemby_cfg_free(&cfg);
  return rc;
}

// Opens a session in `s` and runs `op` in it. On failure every token the
// session has held is masked in `msg`, not only its last one.
int in_session(lvemby_sess *s, const corvane_io *io, const lvemby_cfg *cfg, sess_op op,
               const void *arg, lvemby_buf *result, char *msg, size_t mn) {
  int rc = lvemby_sess_open(s, io, cfg, msg, mn);
  if (rc == LVRCH_OK) rc = op(s, arg, result, msg, mn);
  if (rc != LVRCH_OK) {
    lvemby_secrets sec = lvemby_secrets_of(cfg, s->token, s->old_token);
    if (lvemby_mask(msg, &sec)) lvemby_oom(msg, mn);
  }
  return rc;
}

// Settings, transport check, session, `op`, then finish().
int run(const corvane_io *io, const char *settings_json, sess_op op, const void *arg, char *out,
        int cap) {
  return entry(io, settings_json, out, cap,
               [&](const lvemby_cfg *cfg, lvemby_sess *s, lvemby_buf *result, char *msg,
                   size_t mn) { return in_session(s, io, cfg, op, arg, result, msg, mn); });
}

int h_list(const corvane_io *io, const char *settings_json, const char *folder_id, char *out,
           int cap) {
  const char *folder = folder_id ? folder_id : "";
  // Checked before the session opens, so that nothing (no log-in) is sent
  // for a malformed id.
  if (*folder && !lvemby_id_ok(folder)) {
    char msg[LVEMBY_MSG_SIZE] = {0};
    lvemby_msgf(msg, sizeof msg, "folder id is not an Emby item id");
    return refuse(LVRCH_E_NOTFOUND, msg, settings_json, out, cap);
  }
  return run(io, settings_json, op_list, folder, out, cap);
}

int h_stream_url(const corvane_io *io, const char *settings_json, const char *entry_json, char *out,
                 int cap) {
  char msg[LVEMBY_MSG_SIZE] = {0};
  char *id = nullptr;
  int rc = lvemby_entry_id(entry_json, &id, msg, sizeof msg);
  if (rc != LVRCH_OK) return refuse(rc, msg, settings_json, out, cap);
  rc = run(io, settings_json, op_stream, id, out, cap);
  free(id);
  return rc;
}

int h_download(const corvane_io *, const char *, const char *, char *out, int cap) {
  static const char envelope[] = "{\"error\":\"EMBY does not download\"}";
  lvemby_deliver(envelope, sizeof envelope - 1, out, cap);
  lvemby_publish(LVRCH_E_NOTSUPPORTED, "EMBY does not download", "");
  return LVRCH_E_NOTSUPPORTED;
}

// The capability bits the handler reports. The host gives them their
// meaning; they are named here after the entries of the table, validate and
// list in the low pair, stream_url and download in the high pair.
constexpr unsigned CAP_VALIDATE = 1u << 0;
constexpr unsigned CAP_LIST = 1u << 1;
constexpr unsigned CAP_STREAM_URL = 1u << 4;
constexpr unsigned CAP_DOWNLOAD = 1u << 5;
constexpr unsigned CAPS = CAP_VALIDATE | CAP_LIST | CAP_STREAM_URL | CAP_DOWNLOAD;
static_assert(CAPS == 0x33, "the host knows this handler by capability value 0x33");

}  // namespace

const lvrch_handler lvemby_handler = {
    "EMBY", CAPS, h_validate, h_list, h_stream_url, h_download,
};

const lvrch_handler *lvrch_get(void) { return &lvemby_handler; }

int lvemby_deliver(const char *json, size_t len, char *out, int cap) {
  if (!out || cap <= 0) return 0;
  if (!json || len + 1 > (size_t)cap) {
    out[0] = '\0';
    return 0;
  }
  memcpy(out, json, len + 1);
  return 1;
}

int finish(int rc, lvemby_buf *ok, char *msg, const lvemby_cfg *cfg, const char *token, char *out,
           int cap) {
  if (rc == LVRCH_OK) {
    bool built = ok && ok->p;
    const char *json = built ? ok->p : "{}";
    // A built answer knows its length; a large listing is not scanned for it.
    bool delivered = lvemby_deliver(json, built ? ok->n : strlen(json), out, cap);
    int status = delivered ? LVRCH_OK : LVRCH_E_BUFFER;
    const char *err = delivered ? nullptr : "output buffer too small";
    if (built) {
      // The result slot takes the text over instead of copying it: a large
      // listing is then held twice (here and in the caller's buffer), not
      // three times.
      lvemby_publish_owned(status, err, lvemby_buf_take(ok));
    } else {
      lvemby_publish(status, err, json);
    }
    return status;
  }

  // The handler entries' message buffers are LVEMBY_MSG_SIZE bytes.
  if (lvemby_scrub(msg, cfg, token)) lvemby_oom(msg, LVEMBY_MSG_SIZE);
  lvemby_buf envelope = {};
  bool built = !lvemby_buf_adds(&envelope, "{\"error\":") && !lvemby_buf_json_str(&envelope, msg) &&
               !lvemby_buf_adds(&envelope, "}");
  // Without room for the envelope, or without memory to build it, the
  // buffer is emptied: an earlier answer in it must not pass for this one.
  lvemby_deliver(built ? envelope.p : nullptr, envelope.n, out, cap);
  lvemby_publish(rc, msg, nullptr);
  lvemby_buf_free(&envelope);
  return rc;
}
