// GMime, opened at its first use rather than linked (an agent that sends and checks no mail does
// not carry it, GLib and their libraries), with owning pointers for its objects.
#pragma once

#include <gmime/gmime.h>

#include <memory>

#include "app/platform/shared_library.h"

namespace corvane::app {

#define CORVANE_GMIME_FUNCTIONS(X)                                                             \
  X(g_mime_init)                                                                               \
  X(g_mime_parser_options_new) X(g_mime_parser_options_free)                                   \
      X(g_mime_parser_options_set_warning_callback) X(g_mime_content_type_parse)               \
          X(g_mime_content_type_get_media_type) X(g_mime_content_type_get_media_subtype)       \
              X(g_mime_content_type_get_parameters) X(g_mime_content_disposition_parse)        \
                  X(g_mime_content_disposition_get_disposition)                                \
                      X(g_mime_content_disposition_get_parameters) X(g_mime_param_list_length) \
                          X(g_mime_param_list_get_parameter_at) X(g_mime_param_get_name)       \
                              X(g_mime_param_get_value) X(internet_address_list_parse)         \
                                  X(internet_address_list_length)                              \
                                      X(internet_address_list_get_address)                     \
                                          X(internet_address_mailbox_get_addr)                 \
                                              X(internet_address_group_get_members)            \
                                                  X(internet_address_mailbox_get_type)         \
                                                      X(internet_address_group_get_type)       \
                                                          X(g_object_unref)                    \
                                                              X(g_type_check_instance_is_a)

struct GMimeAPI {
  CORVANE_GMIME_FUNCTIONS(CORVANE_API_MEMBER)

  // INTERNET_ADDRESS_IS_MAILBOX and INTERNET_ADDRESS_IS_GROUP through the table.
  bool IsMailbox(InternetAddress* a) const {
    return g_type_check_instance_is_a(reinterpret_cast<GTypeInstance*>(a),
                                      internet_address_mailbox_get_type()) != 0;
  }
  bool IsGroup(InternetAddress* a) const {
    return g_type_check_instance_is_a(reinterpret_cast<GTypeInstance*>(a),
                                      internet_address_group_get_type()) != 0;
  }
};

// GMime, opened and initialised once for the process; any thread may call it any number of
// times. A missing GMime ends the program, as it would have ended at start when linked.
const GMimeAPI& GMime();

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p != nullptr) GMime().g_object_unref(p);
  }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct ParserOptionsFree {
  void operator()(GMimeParserOptions* o) const { GMime().g_mime_parser_options_free(o); }
};
using ParserOptionsPtr = std::unique_ptr<GMimeParserOptions, ParserOptionsFree>;

}  // namespace corvane::app
