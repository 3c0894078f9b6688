/* Ferrowire Server-Sent Events fall-back, used by Ferrowire.js when the browser has no
   WebSocket. Load it before Ferrowire.js.

   Receiving: an EventSource on the connection's address (a GET with
   "Accept: text/event-stream"). The server first announces its reconnection delay, then sends
   the connection's identifier (GUID) twice as two plain message events; every later message
   event is a text message of the connection. Named events (the server's "Ping") are not
   messages.
   Sending: each text is the body of a POST to "/vxr/xhr/<GUID>" on the same server, one post
   at a time so that texts arrive in the order they were sent.
   The connection is open once the GUID is known. When the stream ends, the connection is
   closed: the browser's own reconnection would make a new connection with another GUID. */
(function (global) {
  'use strict';

  class FerrowireEventSource {
    static supported() {
      return typeof global.EventSource === 'function' && typeof global.fetch === 'function';
    }

    constructor(url, protocols) {
      this.onopen = this.onmessage = this.onerror = this.onclose = null;
      this.url = url;
      this.protocols = protocols;
      this.guid = '';
      this.guidRepeats = 0;
      this.closed = false;
      this.queue = [];
      this.posting = false;
      this.source = new global.EventSource(url);
      this.source.onmessage = (e) => this.received(String(e.data));
      this.source.onerror = () => {
        // The stream failed or ended; either way this connection is over.
        if (!this.guid) this.fire('onerror', 'Server-Sent Events connection failed');
        this.shut(1006, '', false);
      };
    }

    get protocol() { return ''; }

    received(data) {
      if (this.closed) return;
      if (!this.guid) {
        const guid = data.trim();
        if (!/^[0-9A-Za-z{}-]+$/.test(guid)) {
          this.fire('onerror', 'Server-Sent Events: no connection identifier');
          this.shut(1002, '', false);
          return;
        }
        this.guid = guid;
        this.guidRepeats = 1;
        this.fire('onopen');
        return;
      }
      // The identifier comes twice; its second copy is not a message.
      if (this.guidRepeats === 1) {
        this.guidRepeats = 2;
        if (data.trim() === this.guid) return;
      }
      this.fire('onmessage', data);
    }

    send(text) {
      if (this.closed || !this.guid) return;
      this.queue.push(text);
      if (!this.posting) this.postNext();
    }

    postNext() {
      if (this.closed || this.queue.length === 0) {
        this.posting = false;
        return;
      }
      this.posting = true;
      const text = this.queue.shift();
      const base = new URL(this.url, global.location ? global.location.href : undefined);
      const target = new URL('/vxr/xhr/' + encodeURIComponent(this.guid), base);
      global.fetch(target.href, {
        method: 'POST',
        body: text,
        headers: { 'Content-Type': 'text/plain; charset=utf-8' },
        cache: 'no-store',
        credentials: 'same-origin',
      }).then((response) => {
        if (response.body) response.body.cancel().catch(() => {});
        if (!response.ok) throw new Error('HTTP status ' + response.status);
        this.postNext();
      }).catch((err) => {
        if (this.closed) return;
        this.posting = false;
        this.fire('onerror', 'Server-Sent Events: sending failed (' + err.message + ')');
        this.shut(1006, '', false);
      });
    }

    close(code, reason) {
      this.shut(code === undefined ? 1000 : code, reason === undefined ? '' : reason, true);
    }

    // Ends the stream once; the close notification follows asynchronously, as for a WebSocket.
    shut(code, reason, wasClean) {
      if (this.closed) return;
      this.closed = true;
      this.queue = [];
      this.source.close();
      setTimeout(() => this.fire('onclose', code, reason, wasClean), 0);
    }

    fire(name, ...args) {
      if (typeof this[name] === 'function') this[name](...args);
    }
  }

  global.FerrowireEventSource = FerrowireEventSource;
})(globalThis);
