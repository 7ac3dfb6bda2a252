// The native capture boundary: a persistent application stream behind an
// opaque handle, and the synthetic focus-loss event. Plain C so that the
// platform side can be swapped without touching its callers.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct BQXPersistentCapture BQXPersistentCapture;

// Status codes of bqx_sck_capture_copy_frame.
enum {
  BQX_SCK_FRAME_COPIED = 0,
  BQX_SCK_INVALID_ARGUMENT = -1,
  BQX_SCK_TIMED_OUT = -2,
  BQX_SCK_STREAM_STOPPED = -3,
  BQX_SCK_LOCK_FAILED = -5,
  BQX_SCK_ALLOCATION_FAILED = -6,
};

// A running stream of the application's windows on the display that holds
// most of the rectangle (global points). On failure: null, and *error_out (when
// error_out is not null) receives a message to free with bqx_sck_error_free.
BQXPersistentCapture* bqx_sck_application_capture_create(int32_t pid, double x, double y, double width,
                                                         double height, char** error_out);

// Copies the latest frame (or, with require_newer, one newer than the last
// copied) as tightly packed B, G, R, A rows, waiting at most timeout_ms. On
// status 0, *bytes_out is width * height * 4 bytes to free with bqx_sck_bytes_free.
int32_t bqx_sck_capture_copy_frame(BQXPersistentCapture* capture, uint32_t timeout_ms, bool require_newer,
                                   uint8_t** bytes_out, size_t* length_out, uint32_t* width_out,
                                   uint32_t* height_out);

// Stops the stream and releases the handle; null is ignored.
void bqx_sck_capture_destroy(BQXPersistentCapture* capture);

void bqx_sck_bytes_free(uint8_t* bytes);
void bqx_sck_error_free(char* error);

// Tells the application it lost activation (three AppKit events); nothing for
// a pid that is not positive.
void bqx_synthetic_focus_deactivate(int32_t pid, uint32_t window_number);

#ifdef __cplusplus
}
#endif
