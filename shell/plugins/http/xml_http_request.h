// The request object of createXmlHttp: a small native stand-in for the
// XMLHTTP object, on libcurl with the download client's rules (direct
// connection, http and https only, certificates verified).
//
// Members (names case-sensitive): open(method, url[, async]),
// setRequestHeader(name, value), send([body]), abort(),
// getResponseHeader(name), getAllResponseHeaders(), and the properties
// readyState, status, statusText, responseText and onreadystatechange
// (read and write). open and send are synchronous unless async is true;
// an asynchronous send runs on a host worker and reports readyState 2, 3
// and 4 on the UI thread, calling onreadystatechange for each. A failed
// transfer ends in readyState 4 with status 0. All members run on the UI
// thread.
#ifndef SARVO_SHELL_PLUGINS_HTTP_XML_HTTP_REQUEST_H_
#define SARVO_SHELL_PLUGINS_HTTP_XML_HTTP_REQUEST_H_

#include "nwk/com.h"
#include "nwk/ui_dispatcher.h"

namespace sarvo::shell {

// A new request object (one reference). ui may be null: asynchronous
// requests then run synchronously.
nwk::IDispatch* NewXmlHttpRequest(nwk::IUiDispatcher* ui);

}  // namespace sarvo::shell

#endif  // SARVO_SHELL_PLUGINS_HTTP_XML_HTTP_REQUEST_H_
