// kesto-client.js: the JavaScript client of the KestoXHRService agent.
//
// One ES module, no dependencies, no build step. Copy it next to your page and import it:
//
//   import { KestoClient, KestoError } from './kesto-client.js';
//   const kesto = new KestoClient();
//   const loaded = await kesto.loadLib('eToken');          // resolves with the agent's envelope
//   if (loaded.error_code !== '0') showFailure(loaded);     // token errors are the page's to handle
//
// The agent listens on 127.0.0.1, on the first free port of 35441..35445, over HTTPS (its root
// certificate is trusted by the agent itself at start-up, in the shared NSS database and in every
// Firefox profile) and over plain HTTP on the same port. The client finds it on the first answering
// port, HTTPS first, and remembers it. Plain HTTP is a fallback the page can turn off
// ({allowHttp: false}).
//
// Every call resolves with the envelope {action, error_code, error_message?, result?}. An
// error_code other than "0" is left to the page, as the text the agent sent ("0xA0" wrong PIN,
// "0x1" cancelled by the user, ...). A call rejects with a KestoError when no envelope can be had:
//
//   kind 'http-status'    the agent answered another HTTP status (error.status, e.g. 400 bad request)
//   kind 'forbidden'      the agent refuses this page: its host is not in the agent's allowed hosts
//                         (error code 0x1001; error.envelope holds the answer)
//   kind 'local-network'  the browser did not let this page reach the computer's own network
//                         (Local Network Access, see below)
//   kind 'untrusted'      the agent answers, but the browser does not accept its certificate
//   kind 'busy'           the agent takes the connection but does not answer in time: it is serving
//                         another request (a PIN dialog or another window of the agent is open);
//                         the user should finish or cancel that window, then try again
//   kind 'unreachable'    no agent answers on 127.0.0.1 ports 35441..35445
//   kind 'timeout'        a call with a time-out took longer
//   kind 'bad-answer'     the agent's answer was not an envelope
//
// Pages on public web sites (Local Network Access). Chromium-based browsers ask the user before a
// page from a public address may reach 127.0.0.1: the first call shows a prompt "<site> wants to
// look for and connect to any device on your local network" (Allow / Block). Until the user
// allows it the request does not leave the browser; when the user blocks it (or closes the prompt)
// every call fails with kind 'local-network'. The page should then say what happened and how to
// undo it: the site's settings (the icon left of the address) -> "Local network access" -> Allow,
// then reload. Check beforehand with KestoClient.localNetworkPermission(). Pages served from
// localhost, 127.0.0.1 or a private address are not asked.

/**
 * Most texts one Sign or SignPKCS7 request carries unless the agent's settings name another
 * limit (`max_sign_texts`); a larger batch is refused with HTTP 413 before the token is touched:
 * split it into several calls.
 */
export const DEFAULT_MAX_SIGN_TEXTS = 1000;

/** Ports the agent may listen on, in the order it tries them. */
export const AGENT_PORTS = Object.freeze([35441, 35442, 35443, 35444, 35445]);

/** Meaning of each HTTP status the agent answers other than 200. */
export const HTTP_STATUS_MEANINGS = Object.freeze({
  400: 'bad request: no "action", a required "data" missing, or a parameter missing or empty',
  411: 'length required: the request had no Content-Length',
  413: 'request too large for the agent: a body over 8 MiB, or a Sign or SignPKCS7 batch over ' +
    'the agent\'s text limit (1000 unless its settings say otherwise)',
  422: 'the request body is not JSON',
  500: 'the agent failed to answer the request',
  501: 'unknown action, or a value the agent does not support (token model, language)',
  503: 'the agent cannot take the request now; send it again',
});

/** Actions that may wait for a person (PIN, keypad, certificate choice, re-plug): no time-out. */
export const WAITING_ACTIONS = Object.freeze(new Set([
  'LoadLib', 'CheckPassword', 'SetPassword', 'ShowGR', 'selectCertificateByCN', 'Sign', 'SignPKCS7',
  'GetMatchedCN', 'GetDiffCertByCN', 'createPKCS10', 'installCert', 'setCardSN', 'makeCard',
  'MakeRequestCertB64', 'LoadCertB64',
]));

/** Error code the agent answers to a page whose host is not allowed. */
export const FORBIDDEN_CODE = '0x1001';

// A probe that was not answered within the probe time-out (the connection may have been taken).
class NoAnswerInTime extends Error {
  constructor(url, cause) {
    super(`no answer from ${url} in time`);
    this.cause = cause;
  }
}

/**
 * A call that produced no envelope for the page.
 */
export class KestoError extends Error {
  /**
   * @param {'http-status'|'forbidden'|'local-network'|'untrusted'|'busy'|'unreachable'|'timeout'|'bad-answer'} kind
   * @param {string} message plain words for the page's user or developer
   * @param {{status?: number, envelope?: object, errorCode?: string, agent?: string, cause?: unknown}} [details]
   */
  constructor(kind, message, details = {}) {
    super(message);
    this.name = 'KestoError';
    /** What went wrong, one of the kinds listed above. */
    this.kind = kind;
    /** HTTP status of the agent's answer (kind 'http-status'). */
    this.status = details.status;
    /** The agent's envelope, when there was one (kind 'forbidden'). */
    this.envelope = details.envelope;
    /** The envelope's error_code as text (kind 'forbidden': "0x1001"). */
    this.errorCode = details.errorCode;
    /** Address of the agent the call went to, if one was found. */
    this.agent = details.agent;
    if (details.cause !== undefined) this.cause = details.cause;
  }
}

/**
 * @typedef {object} Envelope
 * @property {string} action the action name as sent
 * @property {string} error_code "0" on success, else "0x" and upper-case hexadecimal ("0xA0")
 * @property {string} [error_message] text of a failure, when the agent has one
 * @property {*} [result] the action's output
 */

/**
 * @typedef {object} CallOptions
 * @property {number} [timeout] milliseconds; only for actions that never wait for a person
 *   (0: none). Default: the client's timeout.
 * @property {object} [topLevel] members sent next to "action" and "data" (Sign's options)
 * @property {AbortSignal} [signal] ends the wait for the answer (the agent may still finish it)
 */

/**
 * @typedef {object} SignOptions Top-level options of Sign and SignPKCS7.
 * @property {string} [serialNo] serial number (hexadecimal) of the signer certificate; takes
 *   precedence over commonName
 * @property {string} [commonName] common name of the signer certificate; also shown in the PIN dialog
 * @property {boolean} [intervene] ask the user to pull the token out and plug it in again first
 *   (only after LoadLib found no token)
 * @property {boolean} [enableGRD] ask the PIN with the captcha keypad instead of the PIN dialog
 * @property {boolean} [PWDCache] keep the PIN for later Sign/SignPKCS7 calls until a call without
 *   it, or Close
 * @property {boolean} [signingDialog] show the progress of the batch (the user may cancel: "0x1")
 */

/**
 * @typedef {object} ClientOptions
 * @property {number[]} [ports] ports to look at, in order (default 35441..35445)
 * @property {boolean} [allowHttp] fall back to plain HTTP when HTTPS fails (default true)
 * @property {number} [timeout] time-out in ms of actions that never wait for a person (default
 *   15000; 0: none)
 * @property {number} [probeTimeout] time-out in ms of each look for the agent: the requests that find
 *   it and the one that works out why none answered (default 5000)
 * @property {string} [host] address of the agent (default "127.0.0.1")
 * @property {typeof fetch} [fetch] the fetch function to use (default: the browser's)
 */

function isLocalHost(hostname) {
  const h = hostname.replace(/^\[|\]$/g, '').toLowerCase();
  return h === 'localhost' || h.endsWith('.localhost') || h === '::1' || /^127\./.test(h) ||
    /^10\./.test(h) || /^192\.168\./.test(h) || /^172\.(1[6-9]|2\d|3[01])\./.test(h) || /^169\.254\./.test(h) ||
    /^f[cd]/.test(h) || /^fe80:/.test(h);
}

/**
 * The client of one page. Calls are sent one at a time, in order, as the agent serves them.
 */
export class KestoClient {
  /** @param {ClientOptions} [options] */
  constructor(options = {}) {
    this.ports = options.ports ?? [...AGENT_PORTS];
    this.allowHttp = options.allowHttp ?? true;
    this.timeout = options.timeout ?? 15000;
    this.probeTimeout = options.probeTimeout ?? 5000;
    this.host = options.host ?? '127.0.0.1';
    this._fetch = options.fetch ?? globalThis.fetch.bind(globalThis);
    /** Address of the agent found, e.g. "https://127.0.0.1:35441/"; null until found. */
    this.agent = null;
    this._queue = Promise.resolve();
  }

  /**
   * The state of the browser's local-network permission for this page: 'granted', 'prompt',
   * 'denied', or 'unsupported' when the browser has no such permission (it then does not ask).
   * @returns {Promise<'granted'|'prompt'|'denied'|'unsupported'>}
   */
  static async localNetworkPermission() {
    for (const name of ['local-network-access', 'loopback-network']) {
      try {
        const status = await navigator.permissions.query({ name });
        return status.state;
      } catch {
        // unknown name in this browser: try the next
      }
    }
    return 'unsupported';
  }

  /** Whether this page counts as public for Local Network Access (not localhost or private). */
  static pageIsPublic() {
    return typeof location !== 'undefined' && /^https?:$/.test(location.protocol) && !isLocalHost(location.hostname);
  }

  /**
   * Finds the agent (the first answering port, HTTPS first, then plain HTTP if allowed) and
   * remembers it. Rejects with a KestoError saying why none could be reached.
   * @returns {Promise<string>} the agent's address
   */
  async connect() {
    if (this.agent) return this.agent;
    const schemes = this.allowHttp ? ['https', 'http'] : ['https'];
    // Ports where a probe was taken but not answered in time: the agent there is serving another
    // request (its dialogs hold it), which is not a certificate fault.
    const silent = new Set();
    for (const scheme of schemes) {
      const attempts = this.ports.map((port) => this._probe(`${scheme}://${this.host}:${port}/`));
      const outcomes = await Promise.allSettled(attempts);
      const found = outcomes.findIndex((o) => o.status === 'fulfilled');
      if (found >= 0) {
        this.agent = `${scheme}://${this.host}:${this.ports[found]}/`;
        return this.agent;
      }
      outcomes.forEach((o, i) => { if (o.reason instanceof NoAnswerInTime) silent.add(this.ports[i]); });
    }
    throw await this._diagnose(undefined, silent);
  }

  /** Forgets the agent found, so that the next call looks for it again. */
  forget() {
    this.agent = null;
  }

  /**
   * Sends one action and resolves with the agent's envelope.
   * @param {string} action the action name (matched by the agent without regard to case)
   * @param {*} [data] the action's "data"; left out of the request when undefined
   * @param {CallOptions} [options]
   * @returns {Promise<Envelope>}
   */
  call(action, data, options = {}) {
    const run = () => this._call(action, data, options);
    const next = this._queue.then(run, run);
    this._queue = next.catch(() => {});
    return next;
  }

  async _call(action, data, options) {
    const agent = await this.connect();
    const body = { action, ...(options.topLevel ?? {}) };
    if (data !== undefined) body.data = data;
    const waits = WAITING_ACTIONS.has(action);
    const timeout = waits ? 0 : (options.timeout ?? this.timeout);
    const controller = new AbortController();
    let timedOut = false;
    const timer = timeout > 0 ? setTimeout(() => { timedOut = true; controller.abort(); }, timeout) : null;
    const onAbort = () => controller.abort();
    options.signal?.addEventListener('abort', onAbort, { once: true });
    let response;
    let text;
    try {
      response = await this._fetch(agent, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
        signal: controller.signal,
        cache: 'no-store',
      });
      text = await response.text();
    } catch (e) {
      if (timedOut) {
        throw new KestoError('timeout', `The agent did not answer ${action} within ${timeout} ms.`, { agent, cause: e });
      }
      if (options.signal?.aborted) throw e;
      // The agent went away, or the browser blocks it now: look again and say why.
      this.forget();
      throw await this._diagnose(e);
    } finally {
      if (timer) clearTimeout(timer);
      options.signal?.removeEventListener('abort', onAbort);
    }
    if (response.status !== 200) {
      const meaning = HTTP_STATUS_MEANINGS[response.status] ?? 'unexpected status';
      throw new KestoError('http-status', `The agent answered ${action} with HTTP ${response.status} (${meaning}).`,
        { status: response.status, agent });
    }
    let envelope;
    try {
      envelope = JSON.parse(text);
    } catch (e) {
      throw new KestoError('bad-answer', `The answer to ${action} is not JSON.`, { agent, cause: e });
    }
    if (envelope === null || typeof envelope !== 'object' || typeof envelope.error_code !== 'string') {
      throw new KestoError('bad-answer', `The answer to ${action} is not an envelope.`, { agent });
    }
    if (envelope.error_code === FORBIDDEN_CODE) {
      const page = typeof location !== 'undefined' ? location.host : 'this page';
      throw new KestoError('forbidden',
        `The agent refuses requests from ${page} (error 0x1001): the page's host is not in the agent's allowed ` +
        'hosts ("allowed_referer_hosts" of KestoXHRService.json). The page must also send its Referer ' +
        '(no "no-referrer" policy).', { envelope, errorCode: envelope.error_code, agent });
    }
    return envelope;
  }

  // Resolves when `url` answers as the agent (any envelope), rejects otherwise: with a
  // NoAnswerInTime when no answer came within the probe time-out.
  async _probe(url) {
    const controller = new AbortController();
    let timedOut = false;
    const timer = setTimeout(() => { timedOut = true; controller.abort(); }, this.probeTimeout);
    try {
      const response = await this._fetch(url, {
        method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: '{"action":"GetAPIVersion"}', signal: controller.signal, cache: 'no-store',
      });
      const envelope = await response.json();
      if (!envelope || envelope.action !== 'GetAPIVersion') throw new Error('not the agent');
      return envelope;
    } catch (e) {
      if (timedOut) throw new NoAnswerInTime(url, e);
      throw e;
    } finally {
      clearTimeout(timer);
    }
  }

  // What a plain HTTP GET to `port` meets within the probe time-out: 'answers' (any answer),
  // 'silent' (no answer in time: something took the connection but is busy) or 'none' (refused or
  // blocked). A GET carries nothing and needs no CORS answer.
  async _knock(port) {
    const controller = new AbortController();
    let timedOut = false;
    const timer = setTimeout(() => { timedOut = true; controller.abort(); }, this.probeTimeout);
    try {
      await this._fetch(`http://${this.host}:${port}/`, { mode: 'no-cors', cache: 'no-store', signal: controller.signal });
      return 'answers';
    } catch {
      return timedOut ? 'silent' : 'none';
    } finally {
      clearTimeout(timer);
    }
  }

  // Works out why no agent could be reached, as plainly as the browser lets a page know. `silent`:
  // ports whose probes were taken but not answered in time.
  async _diagnose(cause, silent = new Set()) {
    const permission = await KestoClient.localNetworkPermission();
    if (permission === 'denied') {
      return new KestoError('local-network',
        'The browser did not allow this site to reach devices on this computer\'s network (Local Network Access), ' +
        'so it cannot talk to the KestoXHRService agent. To allow it: open the site settings (the icon left of the ' +
        'address), set "Local network access" to Allow, and reload the page.', { cause });
    }
    // Does anything answer plain HTTP on the ports? The agent serves one request at a time: while
    // a dialog of another request is open it takes connections but answers none. (A public page's
    // requests also wait while the browser's local-network prompt is open: that silence is not the
    // agent's.)
    const knocks = await Promise.all(this.ports.map((port) => this._knock(port)));
    const promptOpen = KestoClient.pageIsPublic() && permission === 'prompt';
    const busy = this.ports.find((port, i) => silent.has(port) || knocks[i] === 'silent');
    if (busy !== undefined && !promptOpen) {
      return new KestoError('busy',
        `The KestoXHRService agent on port ${busy} takes the connection but did not answer within ` +
        `${this.probeTimeout} ms: it is busy with another request (a PIN dialog or another window of the agent ` +
        'may be open). Finish or cancel that window, then try again.',
        { agent: `https://${this.host}:${busy}/`, cause });
    }
    const answering = knocks.indexOf('answers');
    const listening = answering >= 0 ? this.ports[answering] : null;
    if (listening !== null) {
      return new KestoError('untrusted',
        `The KestoXHRService agent answers on port ${listening}, but the browser does not accept its certificate: ` +
        'the agent\'s root certificate is not trusted in this browser. Restart the agent so that it trusts its ' +
        'root again (close Firefox first: a running Firefox profile is skipped).',
        { agent: `https://${this.host}:${listening}/`, cause });
    }
    if (KestoClient.pageIsPublic() && permission !== 'unsupported') {
      return new KestoError('local-network',
        'The browser has not let this site reach devices on this computer\'s network (Local Network Access) ' +
        `— or the agent is not running. Permission state: ${permission}. Allow "Local network access" for this site ` +
        'when the browser asks (or in the site settings), make sure KestoXHRService runs, and reload.', { cause });
    }
    return new KestoError('unreachable',
      `No KestoXHRService agent answers on ${this.host} ports ${this.ports.join(', ')}. Start the agent and try again.`,
      { cause });
  }

  // ---- Service ---------------------------------------------------------------------------------

  /** GetAPIVersion: the agent's version text in `result`. @returns {Promise<Envelope>} */
  getAPIVersion(options) { return this.call('GetAPIVersion', undefined, options); }

  /**
   * SetLanguage: the language of the agent's dialogs.
   * @param {'en'|'zh-TW'|'zh-CN'|string} language ("zh-Hant"/"zh-Hans" also accepted; others: HTTP 501)
   * @returns {Promise<Envelope>}
   */
  setLanguage(language, options) { return this.call('SetLanguage', { language }, options); }

  // ---- Library and login -----------------------------------------------------------------------

  /**
   * LoadLib: loads the token model's PKCS#11 module and reads the token. With no token present the
   * agent asks the user to plug it in (no time-out). `result`: {tokenModel, tokenFW, tokenHW}.
   * @param {'eToken'|'TWCA'|string} model token model (another: HTTP 501)
   * @returns {Promise<Envelope>}
   */
  loadLib(model, options) { return this.call('LoadLib', { model }, options); }

  /**
   * CheckPassword: logs in to the token. Without `password` the agent shows its PIN dialog (no
   * time-out). Error codes: "0xA0" wrong PIN, "0xA4" locked, "0x1" cancelled.
   * @param {string} [password] the PIN; omit it to let the user type it into the agent's dialog
   * @param {string} [commonName] shown in the PIN dialog
   * @returns {Promise<Envelope>}
   */
  checkPassword(password, commonName, options) {
    const data = {};
    if (password !== undefined) data.password = password;
    if (commonName !== undefined) data.commonName = commonName;
    return this.call('CheckPassword', data, options);
  }

  /**
   * SetPassword: changes the token PIN.
   * @param {string} oldPassword
   * @param {string} newPassword
   * @returns {Promise<Envelope>}
   */
  setPassword(oldPassword, newPassword, options) {
    return this.call('SetPassword', { old_password: oldPassword, new_password: newPassword }, options);
  }

  /** ShowGR: the captcha keypad asks the PIN and logs in (no time-out). @returns {Promise<Envelope>} */
  showGR(options) { return this.call('ShowGR', undefined, options); }

  /** Close: logs out, unloads the module and forgets a cached PIN. @returns {Promise<Envelope>} */
  close(options) { return this.call('Close', undefined, options); }

  // ---- Certificates ----------------------------------------------------------------------------

  /**
   * selectCertificateBySerialNum: the token's certificate with this serial number.
   * `result`: {certificate (Base64 DER), StartDate, EndDate}.
   * @param {string} serialNumber hexadecimal, at most 64 digits
   * @returns {Promise<Envelope>}
   */
  selectCertificateBySerialNum(serialNumber, options) {
    return this.call('selectCertificateBySerialNum', { serialNumber }, options);
  }

  /**
   * selectCertificateByCN: the token's certificate with this common name; with several and
   * `multiCerts`, the user picks one (no time-out). `result`: {certificate, IssuerName, Subject,
   * SerialNumber, StartDate, EndDate}.
   * @param {string} commonName fewer than 64 characters
   * @param {{certValid?: boolean, multiCerts?: boolean}} [choice] certValid: only certificates still
   *   valid; multiCerts: let the user choose among several
   * @returns {Promise<Envelope>}
   */
  selectCertificateByCN(commonName, choice = {}, options) {
    return this.call('selectCertificateByCN', { commonName, ...choice }, options);
  }

  /**
   * GetMatchedCN: common names of the certificates (on tokens of the given models) that match.
   * `result`: array of common names.
   * @param {{model: string, pswd: string, SearchCN?: string, SearchSubject?: string,
   *   CheckPrivateKey?: boolean, CheckCertExpired?: boolean}} query model: models separated by "||"
   * @returns {Promise<Envelope>}
   */
  getMatchedCN(query, options) { return this.call('GetMatchedCN', query, options); }

  /**
   * GetDiffCertByCN: common names of the certificates whose common name differs from SearchCN.
   * @param {{model: string, pswd: string, SearchCN?: string, SearchSubject?: string,
   *   CheckPrivateKey?: boolean, CheckCertExpired?: boolean}} query
   * @returns {Promise<Envelope>}
   */
  getDiffCertByCN(query, options) { return this.call('GetDiffCertByCN', query, options); }

  // ---- Signing ---------------------------------------------------------------------------------

  /**
   * Sign: RSA PKCS#1 v1.5 signatures over SHA-256 of each text's UTF-8 bytes, made on the token.
   * The agent asks the PIN unless one is cached (no time-out). `result`: one upper-case
   * hexadecimal signature per text, in order. At most DEFAULT_MAX_SIGN_TEXTS texts per call
   * (unless the agent is set otherwise): more reject with `http-status` 413.
   * @param {string[]} texts
   * @param {SignOptions} signOptions name the signer by serialNo or commonName
   * @returns {Promise<Envelope>}
   */
  sign(texts, signOptions = {}, options = {}) {
    return this.call('Sign', texts, { ...options, topLevel: signOptions });
  }

  /**
   * SignPKCS7: a PKCS#7 signed-data per text (content: the text, certificate: the signer's).
   * `result`: one Base64 DER text per text, in order. Every character of each text is signed,
   * whatever its length. At most DEFAULT_MAX_SIGN_TEXTS texts per call, as for sign().
   * @param {string[]} texts
   * @param {SignOptions} signOptions
   * @returns {Promise<Envelope>}
   */
  signPKCS7(texts, signOptions = {}, options = {}) {
    return this.call('SignPKCS7', texts, { ...options, topLevel: signOptions });
  }

  // ---- Enrolment -------------------------------------------------------------------------------

  /**
   * createPKCS10: generates a key pair on the token and answers a PKCS#10 request for it
   * (`result`: the PEM body, Base64 lines without header and footer).
   * @param {string} commonName subject common name
   * @param {number} [keyLength] RSA key size in bits (default 2048)
   * @returns {Promise<Envelope>}
   */
  createPKCS10(commonName, keyLength, options) {
    const data = { commonName };
    if (keyLength !== undefined) data.keyLength = keyLength;
    return this.call('createPKCS10', data, options);
  }

  /**
   * installCert: stores the issued certificate next to its key pair on the token.
   * @param {string} certificate PEM, or Base64 DER
   * @returns {Promise<Envelope>}
   */
  installCert(certificate, options) { return this.call('installCert', { certificate }, options); }

  // ---- Card ------------------------------------------------------------------------------------

  /** getCardSN: the card serial number stored on the token. @returns {Promise<Envelope>} */
  getCardSN(options) { return this.call('getCardSN', undefined, options); }

  /**
   * setCardSN: stores the card serial number on the token.
   * @param {string} serialNumber
   * @returns {Promise<Envelope>}
   */
  setCardSN(serialNumber, options) { return this.call('setCardSN', { serial_number: serialNumber }, options); }

  /**
   * makeCard: writes the identity values and generates the card's key pair.
   * @param {string} userId
   * @param {string} organizationId
   * @returns {Promise<Envelope>}
   */
  makeCard(userId, organizationId, options) {
    return this.call('makeCard', { user_id: userId, organization_id: organizationId }, options);
  }

  /** MakeRequestCertB64: a PKCS#10 request for the card's key pair. @returns {Promise<Envelope>} */
  makeRequestCertB64(options) { return this.call('MakeRequestCertB64', undefined, options); }

  /**
   * LoadCertB64: stores the card's issued certificate.
   * @param {string} certificate Base64 DER (or PEM)
   * @returns {Promise<Envelope>}
   */
  loadCertB64(certificate, options) { return this.call('LoadCertB64', { certificate }, options); }

  /** GetCertSN: serial number (hexadecimal) of the card's certificate. @returns {Promise<Envelope>} */
  getCertSN(options) { return this.call('GetCertSN', undefined, options); }

  /** getSID: the identity values, `result` {sid1, sid2}. @returns {Promise<Envelope>} */
  getSID(options) { return this.call('getSID', undefined, options); }

  // ---- Encryption ------------------------------------------------------------------------------

  /**
   * EncryptPin: protects a user id and PIN for the web application's server (RSA + Triple-DES).
   * @param {string} userId
   * @param {string} userPin
   * @param {string} certificate the server's certificate, PEM or Base64 DER
   * @returns {Promise<Envelope>}
   */
  encryptPin(userId, userPin, certificate, options) {
    return this.call('EncryptPin', { user_id: userId, user_pin: userPin, certificate }, options);
  }

  /**
   * EncryptPinByPubkey: as EncryptPin, with the server's RSA public key given as numbers.
   * @param {string} userId
   * @param {string} userPin
   * @param {string} publicKey modulus in hexadecimal
   * @param {string} exponents public exponent in hexadecimal
   * @returns {Promise<Envelope>}
   */
  encryptPinByPubkey(userId, userPin, publicKey, exponents, options) {
    return this.call('EncryptPinByPubkey', { user_id: userId, user_pin: userPin, publicKey, exponents }, options);
  }

  /**
   * ExchangeKey: makes a new session key and answers it RSA-encrypted for the server.
   * @param {{publicKey?: string, certificate?: string}} key publicKey: modulus in Base64; or
   *   certificate: PEM or Base64 DER
   * @returns {Promise<Envelope>}
   */
  exchangeKey(key, options) { return this.call('ExchangeKey', key, options); }

  /**
   * Encrypt: encrypts a text with a DES key, or with the session key.
   * @param {string} key 16 hexadecimal digits, or "session"
   * @param {string} sourceData the text
   * @returns {Promise<Envelope>} `result`: the ciphertext in hexadecimal
   */
  encrypt(key, sourceData, options) { return this.call('Encrypt', { key, source_data: sourceData }, options); }

  /**
   * Decrypt: the reverse of Encrypt.
   * @param {string} key 16 hexadecimal digits, or "session"
   * @param {string} sourceData the ciphertext in hexadecimal
   * @returns {Promise<Envelope>} `result`: the text
   */
  decrypt(key, sourceData, options) { return this.call('Decrypt', { key, source_data: sourceData }, options); }
}

export default KestoClient;
