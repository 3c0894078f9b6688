/* Ferrowire Flash fall-back. Browsers no longer run Flash and no Flash object comes with the
   library, so this transport only reports itself as unavailable: a connection over it fails
   with an error event and closes. Load it before Ferrowire.js. */
(function (global) {
  'use strict';

  class FerrowireFlash {
    static supported() { return false; }

    constructor(url, protocols) {
      this.onopen = this.onmessage = this.onerror = this.onclose = null;
      this.url = url;
      this.protocols = protocols;
      setTimeout(() => {
        if (typeof this.onerror === 'function') this.onerror('Flash transport is not available');
        if (typeof this.onclose === 'function') this.onclose(1006, '', false);
      }, 0);
    }

    get protocol() { return ''; }
    send() {}
    close() {}
  }

  global.FerrowireFlash = FerrowireFlash;
})(globalThis);
