// The XMLHttpRequest that the grpc-web runtime uses under Node: the xhr2
// package, with one difference. xhr2 fills `responseText` only when the whole
// response has arrived and fires "readystatechange" once on entering LOADING.
// Browsers, as the XHR standard asks, fire "readystatechange" for every chunk
// while LOADING, with `responseText` holding what has arrived so far; the
// grpc-web runtime reads the messages of a server stream on exactly that
// event. Without it a stream that never ends (SubscribeTick) delivers nothing.
import { StringDecoder } from "node:string_decoder";
import Xhr2 from "xhr2";

//
// `lastOpened` is the request opened most recently: the grpc-web runtime opens
// a call's request synchronously, so right after starting a call it is that
// call's request (the runtime reports response headers only when a call ends).
export class StreamingXMLHttpRequest extends Xhr2 {
  static lastOpened = null;

  open(...args) {
    this.responseText = "";
    this.decoder_ = new StringDecoder("utf8");
    StreamingXMLHttpRequest.lastOpened = this;
    return super.open(...args);
  }

  // Replaces xhr2's handler of one received chunk (same bookkeeping, plus the
  // text so far and the event).
  _onHttpResponseData(response, data) {
    if (this._response !== response) return;
    this._responseParts.push(data);
    this._loadedBytes += data.length;
    this.responseText += this.decoder_.write(data);
    this._setReadyState(Xhr2.LOADING);
    this._dispatchProgress("progress");
  }
}
