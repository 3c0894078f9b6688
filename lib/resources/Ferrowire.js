/* Ferrowire browser client.

   One text connection to a Ferrowire server:

     const link = new Ferrowire('ws://host:port/path');
     link.onopen = () => link.send('hello');
     link.onmessage = (e) => console.log(e.data);
     link.onclose = (e) => console.log(e.code, e.reason, e.wasClean);
     link.onerror = (e) => console.log(e.message);
     link.open();
     ...
     link.close();

   The four events (open, message, close, error) reach both the on... properties and listeners
   added with addEventListener. The address may be given as ws://, wss://, http:// or https://.

   The browser's WebSocket carries the connection. Where the browser has none, the fall-backs
   take over when their scripts were loaded before this one: FerrowireEventSource.js
   (Server-Sent Events for receiving, posts for sending), then FerrowireFlash.js. The server
   puts them in front of this script when its fall-back options are on. `transport` tells which
   one a connection uses: "websocket", "eventsource", "flash" or "" before open(). */
(function (global) {
  'use strict';

  const CONNECTING = 0;
  const OPEN = 1;
  const CLOSING = 2;
  const CLOSED = 3;

  // The address with its scheme turned into the WebSocket (ws, wss) or HTTP (http, https) form.
  function withScheme(url, web) {
    const m = /^(wss?|https?):\/\//i.exec(url);
    if (!m) return url;
    const secure = /^(wss|https)$/i.test(m[1]);
    const scheme = web ? (secure ? 'wss' : 'ws') : (secure ? 'https' : 'http');
    return scheme + '://' + url.slice(m[0].length);
  }

  // The browser's WebSocket behind the transport interface the fall-backs share:
  // onopen(), onmessage(text), onerror(message), onclose(code, reason, wasClean), send, close.
  class WebSocketLink {
    constructor(url, protocols) {
      this.onopen = this.onmessage = this.onerror = this.onclose = null;
      const ws = protocols === undefined ? new global.WebSocket(url)
        : new global.WebSocket(url, protocols);
      this.ws = ws;
      ws.onopen = () => this.onopen && this.onopen();
      ws.onmessage = (e) => {
        if (typeof e.data === 'string') {
          this.onmessage && this.onmessage(e.data);
        } else if (e.data instanceof Blob) {
          e.data.text().then((text) => this.onmessage && this.onmessage(text));
        }
      };
      ws.onerror = () => this.onerror && this.onerror('WebSocket error');
      ws.onclose = (e) => this.onclose && this.onclose(e.code, e.reason, e.wasClean);
    }
    get protocol() { return this.ws.protocol; }
    send(text) { this.ws.send(text); }
    close(code, reason) { this.ws.close(code, reason); }
  }

  class Ferrowire extends EventTarget {
    constructor(url, protocols) {
      super();
      this.url = String(url);
      this.protocols = protocols;
      this.transport = '';
      this.readyState = CLOSED;
      this.onopen = null;
      this.onmessage = null;
      this.onclose = null;
      this.onerror = null;
      this.link = null;
    }

    // The transport a new connection would use here; "" when there is none.
    static availableTransport() {
      if (typeof global.WebSocket === 'function') return 'websocket';
      if (typeof global.FerrowireEventSource === 'function' &&
          global.FerrowireEventSource.supported()) return 'eventsource';
      if (typeof global.FerrowireFlash === 'function') return 'flash';
      return '';
    }

    open() {
      if (this.readyState === CONNECTING || this.readyState === OPEN) return;
      this.transport = Ferrowire.availableTransport();
      this.readyState = CONNECTING;
      let link;
      try {
        switch (this.transport) {
          case 'websocket':
            link = new WebSocketLink(withScheme(this.url, true), this.protocols);
            break;
          case 'eventsource':
            link = new global.FerrowireEventSource(withScheme(this.url, false), this.protocols);
            break;
          case 'flash':
            link = new global.FerrowireFlash(withScheme(this.url, true), this.protocols);
            break;
          default:
            throw new Error('No transport available: the browser has no WebSocket and no ' +
                            'fall-back script was loaded');
        }
      } catch (err) {
        // Reported like a failed connection, after open() has returned.
        setTimeout(() => {
          this.emitError(err && err.message ? err.message : String(err));
          this.finish(1006, '', false);
        }, 0);
        return;
      }
      this.link = link;
      link.onopen = () => {
        if (this.link !== link) return;
        this.readyState = OPEN;
        this.emit('open', new Event('open'));
      };
      link.onmessage = (text) => {
        if (this.link !== link || this.readyState === CLOSED) return;
        this.emit('message', new MessageEvent('message', { data: text }));
      };
      link.onerror = (message) => {
        if (this.link === link) this.emitError(message);
      };
      link.onclose = (code, reason, wasClean) => {
        if (this.link === link) this.finish(code, reason, wasClean);
      };
    }

    // Sends one text message; raises an error when the connection is not open.
    send(text) {
      if (this.readyState !== OPEN) throw new Error('Ferrowire: the connection is not open');
      this.link.send(String(text));
    }

    close(code, reason) {
      if (!this.link || this.readyState >= CLOSING) return;
      this.readyState = CLOSING;
      this.link.close(code === undefined ? 1000 : code, reason === undefined ? '' : reason);
    }

    get protocol() { return this.link && this.link.protocol ? this.link.protocol : ''; }

    finish(code, reason, wasClean) {
      if (this.readyState === CLOSED) return;
      this.readyState = CLOSED;
      this.link = null;
      const e = new Event('close');
      e.code = code;
      e.reason = reason;
      e.wasClean = wasClean;
      this.emit('close', e);
    }

    emitError(message) {
      const e = new Event('error');
      e.message = message;
      this.emit('error', e);
    }

    emit(type, event) {
      const handler = this['on' + type];
      if (typeof handler === 'function') {
        try { handler.call(this, event); } catch (err) { setTimeout(() => { throw err; }, 0); }
      }
      this.dispatchEvent(event);
    }
  }

  Ferrowire.CONNECTING = CONNECTING;
  Ferrowire.OPEN = OPEN;
  Ferrowire.CLOSING = CLOSING;
  Ferrowire.CLOSED = CLOSED;
  global.Ferrowire = Ferrowire;
})(globalThis);
