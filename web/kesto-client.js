// kesto-client.js: the JavaScript client of the KestoXHRService agent.
//
// One ES module, no dependencies, no build step; types in kesto-client.d.ts. The README's section
// "The JavaScript client" is the page author's guide: options, error codes, error kinds, HTTP
// statuses, the PIN rules and checking signatures.
//
//   import { KestoClient, KestoError, ErrorCode } from './kesto-client.js';
//   const kesto = new KestoClient();
//   const loaded = await kesto.loadLib('eToken');              // resolves with the agent's envelope
//   if (loaded.error_code !== ErrorCode.OK) showFailure(loaded); // token errors are the page's to handle
//
// The agent listens on 127.0.0.1, on the first free port of 35441..35445 (or the ports it was
// started with), over HTTPS and over plain HTTP on the same port. The client finds it on the first
// answering port, HTTPS first, remembers it for the page's session, and sends one request at a
// time. A call resolves with the envelope {action, error_code, error_message?, result?} and rejects
// with a KestoError (its `kind` says why) when no envelope can be had.

/** Version of this client. */
export const VERSION = '1.4.0';

/**
 * Most texts one Sign or SignPKCS7 request carries unless the agent's settings name another
 * limit (`max_sign_texts`); a larger batch is refused with HTTP 413 before the token is touched:
 * split it into several calls.
 */
export const DEFAULT_MAX_SIGN_TEXTS = 1000;

/** Ports the agent may listen on, in the order it tries them. */
export const AGENT_PORTS = Object.freeze([35441, 35442, 35443, 35444, 35445]);

/**
 * A language of the agent's dialogs, as SetLanguage takes it (the agent ignores letter case).
 * @typedef {'en-us'|'zh-tw'|'zh-cn'|'en-US'|'zh-TW'|'zh-CN'} Language
 */

/**
 * Languages SetLanguage accepts: English, Traditional Chinese, Simplified Chinese, in any letter
 * case. Any other value ("en", "zh-Hant", ...) is answered HTTP 501.
 * @type {readonly Language[]}
 */
export const LANGUAGES = Object.freeze(/** @type {Language[]} */ (['en-us', 'zh-tw', 'zh-cn']));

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

/**
 * Actions that may wait for a person (PIN, keypad, certificate choice, re-plug): no time-out.
 * Written as the agent's action table writes them; use isWaitingAction() to test a name, which
 * ignores letter case as the agent does.
 */
export const WAITING_ACTIONS = Object.freeze(new Set([
  'LoadLib', 'CheckPassword', 'SetPassword', 'ShowGR', 'selectCertificateByCN', 'Sign', 'SignPKCS7',
  'GetMatchedCN', 'GetDiffCertByCN', 'createPKCS10', 'installCert', 'setCardSN', 'makeCard',
  'MakeRequestCertB64', 'LoadCertB64', 'Authenticate', 'SignDigest',
]));
const WAITING_UPPER = new Set([...WAITING_ACTIONS].map((name) => name.toUpperCase()));

/**
 * Whether an action may wait for a person, its name matched without regard to letter case.
 * @param {string} action
 * @returns {boolean}
 */
export function isWaitingAction(action) {
  return WAITING_UPPER.has(String(action).toUpperCase());
}

/**
 * The error codes a page can find in an envelope's `error_code`, as the agent writes them. Any
 * other code below "0x500" is a PKCS#11 return value of the token's module, passed on unchanged.
 * These are codes inside a 200 answer, not HTTP statuses: "0x501" is "object not found".
 */
export const ErrorCode = Object.freeze({
  OK: '0',
  CANCELLED: '0x1',
  PIN_INCORRECT: '0xA0',
  PIN_INVALID: '0xA1',
  PIN_LOCKED: '0xA4',
  TOKEN_NOT_PRESENT: '0xE0',
  USER_ALREADY_LOGGED_IN: '0x100',
  USER_NOT_LOGGED_IN: '0x101',
  BUFFER_TOO_SMALL: '0x150',
  MISSING_QUERY_KEY: '0x190',
  LIBRARY_NOT_LOADED: '0x500',
  OBJECT_NOT_FOUND: '0x501',
  REPLUG_TIMEOUT: '0x502',
  BUSY: '0x503',
  URL_FORBIDDEN: '0x1001',
  PKCS7_NOT_SIGNED: '0x2002',
  NO_MEMORY: '0x2003',
  CERTIFICATE_UNREADABLE: '0x2004',
  MEMORY_STREAM_FAILED: '0x2005',
  REQUEST_KEY_FAILED: '0x2006',
  REQUEST_NAME_FAILED: '0x2007',
  REQUEST_VERSION_FAILED: '0x2009',
  REQUEST_PUBLIC_KEY_FAILED: '0x200A',
  REQUEST_SUBJECT_FAILED: '0x200B',
  CERTIFICATE_PUBLIC_KEY_FAILED: '0x200C',
  CERTIFICATE_SERIAL_FAILED: '0x200D',
  CERTIFICATE_ISSUER_FAILED: '0x200E',
  CERTIFICATE_SUBJECT_FAILED: '0x200F',
  CERTIFICATE_NOT_BEFORE_FAILED: '0x2010',
  CERTIFICATE_NOT_AFTER_FAILED: '0x2011',
  REQUEST_NAME_ENTRY_FAILED: '0x2013',
  REQUEST_ENCODE_FAILED: '0x2014',
  REQUEST_PEM_FAILED: '0x2015',
  CERTIFICATE_EMPTY: '0x2016',
  TOKEN_CERTIFICATE_UNREADABLE: '0x2017',
  NO_MATCHING_KEY_PAIR: '0x2018',
  CERTIFICATE_ALREADY_ON_TOKEN: '0x2019',
  CERTIFICATE_EXPIRED: '0x201A',
  KEY_MISSING: '0x3002',
  IV_MISSING: '0x3003',
  RANDOM_LENGTH: '0x3004',
  INPUT_MISSING: '0x3005',
  MODE_UNSUPPORTED: '0x3006',
  OUTPUT_TOO_SMALL: '0x3007',
  ENCRYPT_INIT_FAILED: '0x3009',
  DECRYPT_INIT_FAILED: '0x300A',
  ENCRYPT_FAILED: '0x300B',
  DECRYPT_FAILED: '0x300C',
  ENCRYPT_FINAL_FAILED: '0x300D',
  DECRYPT_FINAL_FAILED: '0x300E',
  KEY_UNREADABLE: '0x3010',
  RSA_PADDING_CHOICE: '0x3012',
  PKEY_CONTEXT_FAILED: '0x3013',
  PKEY_INIT_FAILED: '0x3014',
  RSA_PADDING_FAILED: '0x3016',
  PKEY_OUTPUT_LENGTH_FAILED: '0x3017',
  RSA_ENCRYPT_FAILED: '0x3018',
  DIGEST_FAILED: '0x301A',
});

/** Error code the agent answers to a page whose host is not allowed (ErrorCode.URL_FORBIDDEN). */
export const FORBIDDEN_CODE = ErrorCode.URL_FORBIDDEN;

/**
 * Why a call produced no envelope:
 * - 'http-status': the agent answered another HTTP status (`status`)
 * - 'forbidden': the agent refuses this page (error code 0x1001; `envelope` holds the answer): its
 *   host is not allowed, or its Origin and Referer name two hosts
 * - 'local-network': the browser did not let this page reach the computer's own network (the
 *   site's "Apps on device" permission, once "Local network access", is denied)
 * - 'insecure-page': the page is not a secure context (plain HTTP from a host other than this
 *   computer), and browsers let only secure pages reach the agent: serve it over HTTPS
 * - 'untrusted': the agent answers, but the browser does not accept its certificate
 * - 'busy': another request's action is running (a dialog of it is open): the agent answered HTTP 503
 *   with error code 0x503 (`envelope`), or an older agent took the connection but did not answer
 * - 'unreachable': no agent answers on the ports tried (an agent of another user of this computer
 *   closes the connection at once and counts as none)
 * - 'timeout': a call with a time-out took longer
 * - 'bad-answer': the answer was not an envelope
 * - 'aborted': the page aborted the call (`sent` says whether the agent had received it)
 * @typedef {'http-status'|'forbidden'|'local-network'|'insecure-page'|'untrusted'|'busy'|'unreachable'|'timeout'|'bad-answer'|'aborted'} ErrorKind
 */

/** Every KestoError kind. @type {readonly ErrorKind[]} */
export const ERROR_KINDS = Object.freeze(['http-status', 'forbidden', 'local-network', 'insecure-page', 'untrusted',
  'busy', 'unreachable', 'timeout', 'bad-answer', 'aborted']);

// A probe that was not answered within the probe time-out (the connection may have been taken).
class NoAnswerInTime extends Error {
  /** @param {string} url @param {unknown} cause */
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
   * @param {ErrorKind} kind
   * @param {string} message plain words for the page's user or developer
   * @param {{status?: number, envelope?: Envelope, errorCode?: string, agent?: string, sent?: boolean,
   *   cause?: unknown}} [details]
   */
  constructor(kind, message, details = {}) {
    super(message);
    this.name = 'KestoError';
    /** What went wrong, one of ERROR_KINDS. @type {ErrorKind} */
    this.kind = kind;
    /** HTTP status of the agent's answer (kind 'http-status'). @type {number|undefined} */
    this.status = details.status;
    /** The agent's envelope, when there was one (kind 'forbidden'). @type {Envelope|undefined} */
    this.envelope = details.envelope;
    /** The envelope's error_code as text (kind 'forbidden': "0x1001"). @type {string|undefined} */
    this.errorCode = details.errorCode;
    /** Address of the agent the call went to, if one was found. @type {string|undefined} */
    this.agent = details.agent;
    /**
     * Kind 'aborted': true when the request had reached the agent, which may still carry it out
     * (and keeps a dialog it opened open until the person finishes or cancels it); false when it
     * was never sent. @type {boolean|undefined}
     */
    this.sent = details.sent;
    if (details.cause !== undefined) this.cause = details.cause;
  }
}

/**
 * The agent's answer to one action.
 * @template [R=unknown]
 * @typedef {object} Envelope
 * @property {string} action the action name as sent
 * @property {string} error_code "0" on success, else "0x" and upper-case hexadecimal ("0xA0"): see ErrorCode
 * @property {string} [error_message] text of a failure, when the agent has one
 * @property {R} [result] the action's output, on success of actions that answer one
 */

/**
 * Whether the agent answered the action with success (error_code "0"). Narrows the envelope, so
 * that its `result` is the action's result, not possibly undefined:
 *   const cert = await kesto.selectCertificateBySerialNum(serial);
 *   if (!isOk(cert)) return tellUser(cert);
 *   use(cert.result.certificate);
 * @template R
 * @param {Envelope<R>} envelope
 * @returns {envelope is Envelope<R> & { error_code: '0', result: R }}
 */
export function isOk(envelope) {
  return envelope.error_code === ErrorCode.OK;
}

/**
 * LoadLib's result: the token as it describes itself. `tokenModel` is the token's model field as
 * the token reports it: 16 characters, padded with spaces at the end (trim it to show it).
 * @typedef {object} TokenIdentity
 * @property {string} tokenModel
 * @property {string} tokenFW firmware version, "major.minor"
 * @property {string} tokenHW hardware version, "major.minor"
 */

/**
 * selectCertificateBySerialNum's result.
 * @typedef {object} CertificateBySerial
 * @property {string} certificate Base64 DER
 * @property {string} StartDate start of validity, "YYYYMMDDhhmmssZ"
 * @property {string} EndDate end of validity, "YYYYMMDDhhmmssZ"
 */

/**
 * selectCertificateByCN's result: more members than selectCertificateBySerialNum answers.
 * @typedef {object} CertificateByCN
 * @property {string} certificate Base64 DER
 * @property {string} IssuerName issuer's name as printed, its parts joined by "; " ("C=TW; O=Kesto Demo; CN=Kesto Demo CA")
 * @property {string} Subject subject's name as printed, likewise ("C=TW; O=Kesto Demo; CN=Demo User")
 * @property {string} SerialNumber serial number in upper-case hexadecimal
 * @property {string} StartDate start of validity, "YYYYMMDDhhmmssZ"
 * @property {string} EndDate end of validity, "YYYYMMDDhhmmssZ"
 */

/**
 * getSID's result: the card's identity values.
 * @typedef {object} CardIdentity
 * @property {string} sid1 user id
 * @property {string} sid2 organisation id
 */

/**
 * @typedef {object} CallOptions
 * @property {number} [timeout] milliseconds; only for actions that never wait for a person
 *   (0: none). Default: the client's timeout.
 * @property {AbortSignal} [signal] aborts the call: one still waiting in the client's queue is never
 *   sent; one already sent rejects at once (the agent may still finish it). Either way the call
 *   rejects with a KestoError of kind 'aborted'.
 */

/**
 * @typedef {CallOptions & {topLevel?: Record<string, unknown>}} RawCallOptions
 * `topLevel`: members sent next to "action" and "data" (Sign's options).
 */

/**
 * @typedef {{keyType: 'EC', curve?: 'P-256'|'P-384'|'P-521'} | {keyType: 'RSA', keyLength?: number}} KeyChoice
 * The key pair createPKCS10 makes: EC on a curve (default P-256), or RSA of a size in bits.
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
 * @property {'SHA-256'|'SHA-384'|'SHA-512'} [hash] the hash of the signatures (default SHA-256),
 *   for RSA and EC keys alike; pass the same to verifySignature()
 */

/**
 * @typedef {object} Pkcs7Options Top-level options of SignPKCS7 beside those of Sign.
 * @property {boolean} [cades] add the ESS signing-certificate-v2 attribute (the signer
 *   certificate's SHA-256): a CAdES-BES signature, as PAdES, XAdES and ASiC validators require
 * @property {boolean} [detached] leave the text out of the signed-data (the server attaches it)
 */

/**
 * @typedef {object} SignerChoice How Authenticate and SignDigest choose the certificate: by
 *   serialNo or commonName as Sign does; with neither, the person chooses among the token's
 *   certificates that can sign (the one there is taken without asking).
 * @property {string} [serialNo]
 * @property {string} [commonName]
 * @property {boolean} [intervene]
 * @property {boolean} [enableGRD]
 * @property {boolean} [PWDCache]
 */

/**
 * @typedef {object} AuthToken A Web eID authentication token ("web-eid:1.0"): any validator of
 *   that format checks it for the page's origin and the server's nonce.
 * @property {string} unverifiedCertificate Base64 DER of the signer's certificate
 * @property {'RS256'|'PS256'|'ES256'|'ES384'|'ES512'} algorithm
 * @property {string} signature Base64 of the signature over hash(origin) || hash(nonce) (the
 *   algorithm's hash; ECDSA as r||s)
 * @property {'web-eid:1.0'} format
 * @property {string} appVersion a URL naming the agent and its version
 */

/**
 * @typedef {object} AgentInfo What GetAgentInfo answers.
 * @property {string} version the agent's version
 * @property {string} apiVersion the version of the request and envelope forms ("1.0.0")
 * @property {string[]} features what this agent can do: "ec", "hash", "pinpad", "authenticate",
 *   "signDigest", "cades", "busy503" (a newer agent may list more)
 */

/**
 * @typedef {object} MatchQuery Parameters of GetMatchedCN and GetDiffCertByCN.
 * @property {string} model token models, separated by "||"
 * @property {string} pswd the token PIN
 * @property {string} [SearchCN]
 * @property {string} [SearchSubject]
 * @property {boolean} [CheckPrivateKey]
 * @property {boolean} [CheckCertExpired]
 */

/**
 * @typedef {object} ClientOptions
 * @property {number[]} [ports] ports to look at, in order (default 35441..35445); give the agent's
 *   when it was started with --ports
 * @property {string} [host] address of the agent (default "127.0.0.1")
 * @property {boolean} [allowHttp] fall back to plain HTTP when HTTPS fails (default false); see `scheme`
 * @property {number} [timeout] time-out in ms of actions that never wait for a person (default
 *   15000; 0: none)
 * @property {number} [probeTimeout] time-out in ms of each look for the agent: the requests that find
 *   it and the one that works out why none answered (default 5000)
 * @property {boolean} [remember] remember the agent found for the page's session (sessionStorage),
 *   so that later page loads look there first (default true)
 * @property {typeof fetch} [fetch] the fetch function to use (default: the browser's)
 */

/** @param {string} hostname */
function isLocalHost(hostname) {
  const h = hostname.replace(/^\[|\]$/g, '').toLowerCase();
  return h === 'localhost' || h.endsWith('.localhost') || h === '::1' || /^127\./.test(h) ||
    /^10\./.test(h) || /^192\.168\./.test(h) || /^172\.(1[6-9]|2\d|3[01])\./.test(h) || /^169\.254\./.test(h) ||
    /^f[cd]/.test(h) || /^fe80:/.test(h);
}

// Whether the browser may be asking the person, right now, whether this page may reach apps on
// this device: a public page whose permission is still to be given.
/** @returns {Promise<boolean>} */
async function browserMayBeAsking() {
  return KestoClient.pageIsPublic() && (await KestoClient.localNetworkPermission()) === 'prompt';
}

// Whether a host name is one of an organisation's own network: an address of a private range, a
// name of one label ("intranet") or under a suffix kept for private networks.
/** @param {string} hostname @returns {boolean} */
function looksIntranet(hostname) {
  const h = hostname.toLowerCase();
  return isLocalHost(h) || !h.includes('.') || /\.(local|lan|internal|intranet|corp|home\.arpa)$/.test(h);
}

/**
 * @param {string} action
 * @param {boolean} sent
 * @param {string|undefined} agent
 * @param {unknown} reason
 */
function abortedError(action, sent, agent, reason) {
  const message = sent
    ? `${action} was aborted after it was sent: the agent may still carry it out, and a dialog it opened stays ` +
      'open until the person finishes or cancels it; the agent serves no other request meanwhile.'
    : `${action} was aborted before it was sent: the agent never received it.`;
  return new KestoError('aborted', message, { sent, agent, cause: reason });
}

// ---- certificates --------------------------------------------------------------------------------

/** @param {string} text Base64 (white space allowed) @returns {Uint8Array} */
function bytesOfBase64(text) {
  const raw = atob(text.replace(/\s/g, ''));
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
  return bytes;
}

/**
 * One DER element of `bytes` at `at`: where its content starts and where it ends.
 * @param {Uint8Array} bytes @param {number} at
 */
function derElement(bytes, at) {
  if (at + 2 > bytes.length) throw new Error('certificate: truncated DER');
  let length = bytes[at + 1];
  let start = at + 2;
  if (length & 0x80) {
    const count = length & 0x7f;
    if (count === 0 || count > 4 || start + count > bytes.length) throw new Error('certificate: bad DER length');
    length = 0;
    for (let i = 0; i < count; i++) length = length * 256 + bytes[start + i];
    start += count;
  }
  const end = start + length;
  if (end > bytes.length) throw new Error('certificate: truncated DER');
  return { tag: bytes[at], header: at, start, end };
}

/**
 * The public key (SubjectPublicKeyInfo, DER) of an X.509 certificate, as WebCrypto's
 * importKey('spki', ...) takes it.
 * @param {string|ArrayBuffer|Uint8Array} certificate Base64 DER (as the agent answers it), PEM, or DER bytes
 * @returns {ArrayBuffer}
 */
export function certificatePublicKey(certificate) {
  const der = typeof certificate === 'string'
    ? bytesOfBase64(certificate.replace(/-----(BEGIN|END) CERTIFICATE-----/g, ''))
    : new Uint8Array(certificate);
  const outer = derElement(der, 0);
  const tbs = derElement(der, outer.start);
  if (outer.tag !== 0x30 || tbs.tag !== 0x30) throw new Error('certificate: not an X.509 certificate');
  // TBSCertificate: [0] version (optional), serial, signature algorithm, issuer, validity, subject, key.
  let field = derElement(der, tbs.start);
  if (field.tag === 0xa0) field = derElement(der, field.end);
  for (let i = 0; i < 5; i++) field = derElement(der, field.end);
  if (field.tag !== 0x30) throw new Error('certificate: no public key');
  const spki = new Uint8Array(field.end - field.header);
  spki.set(der.subarray(field.header, field.end));
  return spki.buffer;
}

/** The curves of EC keys, by the DER content of their OID. */
const CURVES = /** @type {const} */ ([
  ['2a8648ce3d030107', 'P-256', 32], ['2b81040022', 'P-384', 48], ['2b81040023', 'P-521', 66]]);
const EC_PUBLIC_KEY = '2a8648ce3d0201';

/** @param {Uint8Array} bytes @param {{start: number, end: number}} element */
function hexOf(bytes, element) {
  let hex = '';
  for (let i = element.start; i < element.end; i++) hex += bytes[i].toString(16).padStart(2, '0');
  return hex;
}

/**
 * The key family of a SubjectPublicKeyInfo: RSA, or EC with its curve.
 * @param {ArrayBuffer} spki
 * @returns {{family: 'RSA'} | {family: 'EC', namedCurve: 'P-256'|'P-384'|'P-521', size: number}}
 */
function keyFamily(spki) {
  const der = new Uint8Array(spki);
  const outer = derElement(der, 0);
  const algorithm = derElement(der, outer.start);
  const oid = derElement(der, algorithm.start);
  if (hexOf(der, oid) !== EC_PUBLIC_KEY) return { family: 'RSA' };
  const curveOid = hexOf(der, derElement(der, oid.end));
  const curve = CURVES.find(([id]) => id === curveOid);
  if (!curve) throw new Error('certificate: an EC key on a curve this client does not know');
  return { family: 'EC', namedCurve: curve[1], size: curve[2] };
}

/**
 * The certificate's public key as a WebCrypto key for the signatures Sign makes: RSASSA-PKCS1-v1_5
 * for an RSA key, ECDSA on its curve for an EC key.
 * @param {string|ArrayBuffer|Uint8Array} certificate Base64 DER, PEM, or DER bytes
 * @param {'SHA-256'|'SHA-384'|'SHA-512'} [hash] the hash the Sign request asked (default SHA-256)
 * @returns {Promise<CryptoKey>}
 */
export function importCertificateKey(certificate, hash = 'SHA-256') {
  const spki = certificatePublicKey(certificate);
  const key = keyFamily(spki);
  const algorithm = key.family === 'EC'
    ? { name: 'ECDSA', namedCurve: key.namedCurve } : { name: 'RSASSA-PKCS1-v1_5', hash };
  return crypto.subtle.importKey('spki', spki, algorithm, false, ['verify']);
}

/**
 * An ECDSA-Sig-Value (DER, as Sign answers it for an EC key) as the r||s WebCrypto verifies, each
 * half `size` bytes; null when it is not one.
 * @param {Uint8Array} der @param {number} size
 * @returns {Uint8Array<ArrayBuffer>|null}
 */
function ecdsaRawOf(der, size) {
  try {
    const sequence = derElement(der, 0);
    if (sequence.tag !== 0x30 || sequence.end !== der.length) return null;
    const r = derElement(der, sequence.start);
    const s = derElement(der, r.end);
    if (r.tag !== 0x02 || s.tag !== 0x02 || s.end !== sequence.end) return null;
    const raw = new Uint8Array(2 * size);
    const halves = [r, s];
    for (let index = 0; index < 2; index++) {
      const integer = halves[index];
      let start = integer.start;
      while (start < integer.end - 1 && der[start] === 0) start++;
      const length = integer.end - start;
      if (length > size) return null;
      raw.set(der.subarray(start, integer.end), (index + 1) * size - length);
    }
    return raw;
  } catch {
    return null;
  }
}

/**
 * Checks one signature that Sign answered over the text's UTF-8 bytes: RSA PKCS#1 v1.5, or for an
 * EC certificate the DER ECDSA-Sig-Value (converted here to the r||s WebCrypto wants).
 * @param {string|ArrayBuffer|Uint8Array} certificate the signer's certificate (Base64 DER, PEM, or DER bytes)
 * @param {string} text the text as it was sent to Sign
 * @param {string} signature the hexadecimal signature from Sign's result
 * @param {'SHA-256'|'SHA-384'|'SHA-512'} [hash] the hash the Sign request asked (default SHA-256)
 * @returns {Promise<boolean>}
 */
export async function verifySignature(certificate, text, signature, hash = 'SHA-256') {
  if (signature.length % 2 !== 0 || /[^0-9a-fA-F]/.test(signature)) return false;
  const bytes = new Uint8Array(signature.length / 2);
  for (let i = 0; i < bytes.length; i++) bytes[i] = parseInt(signature.slice(2 * i, 2 * i + 2), 16);
  const key = keyFamily(certificatePublicKey(certificate));
  const cryptoKey = await importCertificateKey(certificate, hash);
  const data = new TextEncoder().encode(text);
  if (key.family === 'RSA') return crypto.subtle.verify('RSASSA-PKCS1-v1_5', cryptoKey, bytes, data);
  const raw = ecdsaRawOf(bytes, key.size);
  return raw !== null && crypto.subtle.verify({ name: 'ECDSA', hash }, cryptoKey, raw, data);
}

// ---- the client ----------------------------------------------------------------------------------

const STORAGE_PREFIX = 'kesto-client:agent:';

/** @param {Envelope} envelope the agent's 0x1001 answer @param {string} agent @returns {KestoError} */
function forbiddenError(envelope, agent) {
  const page = typeof location !== 'undefined' ? location.host : 'this page';
  return new KestoError('forbidden',
    `The agent refuses requests from ${page} (error 0x1001): the page's host is not in the agent's allowed ` +
    'hosts ("allowed_referer_hosts" of KestoXHRService.json), or the request\'s Origin and Referer name ' +
    'different hosts.', { envelope, errorCode: envelope.error_code, agent });
}

/** @returns {Storage|null} the origin's localStorage, or null where the page may not use it */
function originStore() {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;  // e.g. a sandboxed frame
  }
}

/**
 * The client of one page. Calls are sent one at a time, in order, as the agent serves them.
 */
export class KestoClient {
  /** @param {ClientOptions} [options] */
  constructor(options = {}) {
    /** Ports looked at, in order. @type {number[]} */
    this.ports = options.ports ?? [...AGENT_PORTS];
    /** Whether plain HTTP is tried when HTTPS fails (never unless asked: PINs would go in clear). */
    this.allowHttp = options.allowHttp ?? false;
    /** Time-out in ms of actions that never wait for a person (0: none). */
    this.timeout = options.timeout ?? 15000;
    /** Time-out in ms of each look for the agent. */
    this.probeTimeout = options.probeTimeout ?? 5000;
    /** Address of the agent. */
    this.host = options.host ?? '127.0.0.1';
    /** Whether the agent's port is remembered for the page's origin, across sessions. */
    this.remember = options.remember ?? true;
    /** @private @type {typeof fetch} */
    this._fetch = options.fetch ?? globalThis.fetch.bind(globalThis);
    /** Address of the agent found, e.g. "https://127.0.0.1:35441/"; null until found. @type {string|null} */
    this.agent = null;
    /** @private @type {Promise<unknown>} */
    this._queue = Promise.resolve();
  }

  /**
   * How the client reaches the agent: 'https', 'http' (plain HTTP: neither encrypted nor
   * authenticated, see the README), or null until the agent is found.
   * @returns {'https'|'http'|null}
   */
  get scheme() {
    if (this.agent === null) return null;
    return this.agent.startsWith('https:') ? 'https' : 'http';
  }

  /**
   * The state of the browser's local-network permission for this page: 'granted', 'prompt',
   * 'denied', or 'unsupported' when the browser has no such permission (it then does not ask).
   * @returns {Promise<'granted'|'prompt'|'denied'|'unsupported'>}
   */
  static async localNetworkPermission() {
    // Its current name, then its name in the Chromium versions before.
    for (const name of ['loopback-network', 'local-network', 'local-network-access']) {
      try {
        const status = await navigator.permissions.query({ name: /** @type {PermissionName} */ (name) });
        return status.state;
      } catch {
        // unknown name in this browser: try the next
      }
    }
    return 'unsupported';
  }

  /**
   * Whether this page counts as public for Local Network Access (not localhost or private).
   * @returns {boolean}
   */
  static pageIsPublic() {
    return typeof location !== 'undefined' && /^https?:$/.test(location.protocol) && !isLocalHost(location.hostname);
  }

  /**
   * Whether this page is not a secure context (plain HTTP from a host other than this computer).
   * @returns {boolean}
   */
  static pageIsInsecure() {
    return typeof location !== 'undefined' && typeof isSecureContext !== 'undefined' && !isSecureContext;
  }

  /**
   * Finds the agent (where a page of this origin found it last, else the first answering port,
   * HTTPS first, then plain HTTP if allowed) and remembers it. Rejects with a KestoError saying
   * why none could be reached, or with kind 'forbidden' when the agent found refuses this page.
   * @returns {Promise<string>} the agent's address
   */
  async connect() {
    if (this.agent) return this.agent;
    // While the browser asks the person whether this site may reach apps on this device, its
    // requests wait for the answer: the looks have no time-out of their own then (the page's
    // signal still ends its call). The request that made the browser ask fails when the person
    // allows it (Chromium lets only the requests after the answer through): look once more then.
    const asking = await browserMayBeAsking();
    try {
      return await this._look(asking ? 0 : this.probeTimeout);
    } catch (e) {
      if (!asking || (await KestoClient.localNetworkPermission()) !== 'granted') throw e;
      return this._look(this.probeTimeout);
    }
  }

  // One look for the agent, each probe given `probeTimeout` ms (0: no time-out of its own).
  /** @private @param {number} probeTimeout @returns {Promise<string>} */
  async _look(probeTimeout) {
    // Ports where a probe was taken but not answered in time: the agent there is serving another
    // request (its dialogs hold it), which is not a certificate fault.
    /** @type {Set<number>} */
    const silent = new Set();
    const remembered = this._recall();
    if (remembered !== null) {
      // One port tried first: no refused connections to the others in the browser's console.
      for (const scheme of this.allowHttp ? ['https', 'http'] : ['https']) {
        const url = `${scheme}://${this.host}:${remembered}/`;
        let envelope;
        try {
          envelope = await this._probe(url, probeTimeout);
        } catch (e) {
          // Taken but not answered: the agent is there and busy; say so without waiting on every port.
          if (e instanceof NoAnswerInTime) throw await this._diagnose(undefined, new Set([remembered]));
          continue;
        }
        return this._found(url, envelope);
      }
    }
    const schemes = this.allowHttp ? ['https', 'http'] : ['https'];
    for (const scheme of schemes) {
      const attempts = this.ports.map((port) => this._probe(`${scheme}://${this.host}:${port}/`, probeTimeout));
      const outcomes = await Promise.allSettled(attempts);
      const found = outcomes.findIndex((o) => o.status === 'fulfilled');
      const answered = outcomes[found];
      if (answered?.status === 'fulfilled') {
        return this._found(`${scheme}://${this.host}:${this.ports[found]}/`, answered.value);
      }
      outcomes.forEach((o, i) => {
        if (o.status === 'rejected' && o.reason instanceof NoAnswerInTime) silent.add(this.ports[i]);
      });
    }
    throw await this._diagnose(undefined, silent);
  }

  /** Forgets the agent found, so that the next call looks for it again. */
  forget() {
    this.agent = null;
  }

  // The agent at `url` answered GetAPIVersion with `envelope`: found, unless it refuses this page
  // (then nothing is remembered, and the call rejects 'forbidden' before any action is sent).
  /** @private @param {string} url @param {Envelope} envelope @returns {string} */
  _found(url, envelope) {
    if (envelope.error_code === FORBIDDEN_CODE) throw forbiddenError(envelope, url);
    this.agent = url;
    if (this.remember) {
      try {
        originStore()?.setItem(STORAGE_PREFIX + this.host, String(new URL(url).port));
      } catch {
        // storage full or refused: the next page load looks at every port again
      }
    }
    return url;
  }

  // The port this page's session last found the agent on, when it is one of this client's ports.
  /** @private @returns {number|null} */
  _recall() {
    if (!this.remember) return null;
    let text = null;
    try {
      text = originStore()?.getItem(STORAGE_PREFIX + this.host) ?? null;
    } catch {
      return null;
    }
    const port = Number(text);
    return text !== null && this.ports.includes(port) ? port : null;
  }

  /**
   * Sends one action and resolves with the agent's envelope. The name is matched by the agent,
   * and by the client (for the time-out of actions that wait for a person), without regard to
   * letter case.
   * @param {string} action the action name
   * @param {unknown} [data] the action's "data"; left out of the request when undefined
   * @param {RawCallOptions} [options]
   * @returns {Promise<Envelope>}
   */
  call(action, data, options = {}) {
    const { signal } = options;
    if (signal?.aborted) return Promise.reject(abortedError(action, false, this.agent ?? undefined, signal.reason));
    const ticket = { sent: false, dropped: false };
    const run = () => (ticket.dropped ? undefined : this._call(action, data, options, ticket));
    const next = this._queue.then(run, run);
    this._queue = next.catch(() => {});
    if (!signal) return /** @type {Promise<Envelope>} */ (next);
    return new Promise((resolve, reject) => {
      // Not sent yet (queued, or still looking for the agent): dropped, and rejected at once.
      const onAbort = () => {
        if (ticket.sent) return;  // the fetch itself is aborted: _call rejects
        ticket.dropped = true;
        reject(abortedError(action, false, this.agent ?? undefined, signal.reason));
      };
      signal.addEventListener('abort', onAbort, { once: true });
      next.then(/** @type {(value: unknown) => void} */ (resolve), reject)
        .finally(() => signal.removeEventListener('abort', onAbort));
    });
  }

  /**
   * @private
   * @param {string} action @param {unknown} data @param {RawCallOptions} options
   * @param {{sent: boolean, dropped: boolean}} ticket
   * @returns {Promise<Envelope|undefined>}
   */
  async _call(action, data, options, ticket) {
    const agent = await this.connect();
    if (ticket.dropped) return undefined;  // aborted while the agent was looked for
    /** @type {Record<string, unknown>} */
    const body = { action, ...(options.topLevel ?? {}) };
    if (data !== undefined) body.data = data;
    const timeout = isWaitingAction(action) ? 0 : (options.timeout ?? this.timeout);
    const controller = new AbortController();
    let timedOut = false;
    const timer = timeout > 0 ? setTimeout(() => { timedOut = true; controller.abort(); }, timeout) : null;
    const signal = options.signal;
    const onAbort = () => controller.abort();
    signal?.addEventListener('abort', onAbort, { once: true });
    let response;
    let text;
    try {
      ticket.sent = true;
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
      if (signal?.aborted) throw abortedError(action, true, agent, signal.reason);
      // The agent went away, or the browser blocks it now: look again and say why.
      this.forget();
      throw await this._diagnose(e);
    } finally {
      if (timer) clearTimeout(timer);
      signal?.removeEventListener('abort', onAbort);
    }
    if (response.status === 503 && /^application\/json/.test(response.headers.get('Content-Type') ?? '')) {
      // Another request's action is running (a PIN dialog or another window of the agent is open):
      // the agent answers at once instead of making this one wait.
      const port = new URL(agent).port;
      let envelope;
      try {
        envelope = JSON.parse(text);
      } catch {
        envelope = undefined;
      }
      throw new KestoError('busy',
        `The KestoXHRService agent on port ${port} is busy with another request (a PIN dialog or another window of ` +
        `the agent may be open), so it did not take ${action}. Finish or cancel that window, then try again.`,
        { status: 503, agent, envelope, errorCode: envelope?.error_code });
    }
    if (response.status !== 200) {
      const meaning = HTTP_STATUS_MEANINGS[/** @type {keyof HTTP_STATUS_MEANINGS} */ (response.status)] ??
        'unexpected status';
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
    if (envelope.error_code === FORBIDDEN_CODE) throw forbiddenError(envelope, agent);
    return envelope;
  }

  // Resolves when `url` answers as the agent (any envelope), rejects otherwise: with a
  // NoAnswerInTime when no answer came within `timeout` ms (0: no time-out).
  /** @private @param {string} url @param {number} timeout @returns {Promise<Envelope>} */
  async _probe(url, timeout) {
    const controller = new AbortController();
    let timedOut = false;
    const timer = timeout > 0 ? setTimeout(() => { timedOut = true; controller.abort(); }, timeout) : undefined;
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
  /** @private @param {number} port @returns {Promise<'answers'|'silent'|'none'>} */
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
  /** @private @param {unknown} cause @param {Set<number>} [silent] @returns {Promise<KestoError>} */
  async _diagnose(cause, silent = new Set()) {
    // A page that is not a secure context: the browser answers "denied" for its permission whatever
    // the site settings say, so that state tells nothing. A public site's page cannot reach the
    // agent at all then; an intranet page can, and is told below why it did not.
    const insecure = KestoClient.pageIsInsecure();
    if (insecure && KestoClient.pageIsPublic() && !looksIntranet(location.hostname)) {
      return new KestoError('insecure-page',
        `This page (${location.host}) is served over plain HTTP, and browsers let a public site's page reach ` +
        'the KestoXHRService agent on this computer only over HTTPS: serve the page over HTTPS.', { cause });
    }
    const permission = insecure ? 'unsupported' : await KestoClient.localNetworkPermission();
    if (permission === 'denied') {
      return new KestoError('local-network',
        'The browser did not allow this site to access other apps and services on this device (Local Network ' +
        'Access), so it cannot talk to the KestoXHRService agent. To allow it: open the site settings (the icon ' +
        'left of the address), set "Apps on device" to Allow (older Chromium: "Local network access"), and ' +
        'reload the page.', { cause });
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
    const tried = this.allowHttp ? 'HTTPS and plain HTTP' : 'HTTPS';
    return new KestoError('unreachable',
      `No KestoXHRService agent answers on ${this.host} ports ${this.ports.join(', ')} (tried over ${tried}). ` +
      'Start the agent and try again (each user of the computer runs their own: another user\'s agent ' +
      'refuses this browser); an agent started with --ports listens elsewhere: give the client the ' +
      'same ports (new KestoClient({ ports: [...] })).', { cause });
  }

  // ---- Service ---------------------------------------------------------------------------------

  /**
   * GetAPIVersion: the agent's version text in `result`.
   * @param {CallOptions} [options]
   * @returns {Promise<Envelope<string>>}
   */
  getAPIVersion(options) { return /** @type {Promise<Envelope<string>>} */ (this.call('GetAPIVersion', undefined, options)); }

  /**
   * GetAgentInfo: the agent's version, the API version and the features it has, so that a page can
   * check before it asks (an agent older than this action answers HTTP 501: kind 'http-status').
   * Answered even while another request's action runs.
   * @param {CallOptions} [options]
   * @returns {Promise<Envelope<AgentInfo>>}
   */
  getAgentInfo(options) { return /** @type {Promise<Envelope<AgentInfo>>} */ (this.call('GetAgentInfo', undefined, options)); }

  /**
   * SetLanguage: the language of the agent's dialogs and menu, at once and for its next starts.
   * @param {Language} language one of LANGUAGES, in any letter case ("en", "zh-Hant" and the like
   *   are answered HTTP 501)
   * @param {CallOptions} [options]
   * @returns {Promise<Envelope<undefined>>}
   */
  setLanguage(language, options) {
    return /** @type {Promise<Envelope<undefined>>} */ (this.call('SetLanguage', { language }, options));
  }

  // ---- Library and login -----------------------------------------------------------------------

  /**
   * LoadLib: loads the token model's PKCS#11 module and reads the token. With no token present the
   * agent asks the user to plug it in (no time-out).
   * @param {'eToken'|'TWCA'|(string & {})} model token model, in any letter case: "eToken", "TWCA", or
   *   a module the system has registered ("opensc-pkcs11", "softhsm2", ...); another: HTTP 501
   * @param {CallOptions} [options]
   * @returns {Promise<Envelope<TokenIdentity>>}
   */
  loadLib(model, options) { return /** @type {Promise<Envelope<TokenIdentity>>} */ (this.call('LoadLib', { model }, options)); }

  /**
   * CheckPassword: logs in to the token. Without a password, or with an empty one, the agent shows
   * its PIN dialog (no time-out). Error codes: "0xA0" wrong PIN, "0xA4" locked, "0x1" cancelled.
   * Sign and SignPKCS7 still ask for the PIN afterwards unless their PWDCache keeps it.
   * @param {string} [password] the PIN; omit it to let the user type it into the agent's dialog
   * @param {string} [commonName] shown in the PIN dialog
   * @param {CallOptions} [options]
   * @returns {Promise<Envelope<undefined>>}
   */
  checkPassword(password, commonName, options) {
    /** @type {{password?: string, commonName?: string}} */
    const data = {};
    if (password !== undefined) data.password = password;
    if (commonName !== undefined) data.commonName = commonName;
    return /** @type {Promise<Envelope<undefined>>} */ (this.call('CheckPassword', data, options));
  }

  /**
   * SetPassword: changes the token PIN.
   * @param {string} oldPassword
   * @param {string} newPassword
   * @param {CallOptions} [options]
   * @returns {Promise<Envelope<undefined>>}
   */
  setPassword(oldPassword, newPassword, options) {
    return /** @type {Promise<Envelope<undefined>>} */ (
      this.call('SetPassword', { old_password: oldPassword, new_password: newPassword }, options));
  }

  /**
   * ShowGR: the captcha keypad asks the PIN and logs in (no time-out).
   * @param {CallOptions} [options]
   * @returns {Promise<Envelope<undefined>>}
   */
  showGR(options) { return /** @type {Promise<Envelope<undefined>>} */ (this.call('ShowGR', undefined, options)); }

  /**
   * Close: logs out, unloads the module and forgets a cached PIN.
   * @param {CallOptions} [options]
   * @returns {Promise<Envelope<undefined>>}
   */
  close(options) { return /** @type {Promise<Envelope<undefined>>} */ (this.call('Close', undefined, options)); }

  // ---- Certificates ----------------------------------------------------------------------------

  /**
   * selectCertificateBySerialNum: the token's certificate with this serial number (fewer members
   * than selectCertificateByCN answers).
   * @param {string} serialNumber hexadecimal, at most 64 digits
   * @param {CallOptions} [options]
   * @returns {Promise<Envelope<CertificateBySerial>>}
   */
  selectCertificateBySerialNum(serialNumber, options) {
    return /** @type {Promise<Envelope<CertificateBySerial>>} */ (
      this.call('selectCertificateBySerialNum', { serialNumber }, options));
  }

  /**
   * selectCertificateByCN: the token's certificate with this common name; with several and
   * `multiCerts`, the user picks one (no time-out).
   * @param {string} commonName fewer than 64 characters
   * @param {{certValid?: boolean, multiCerts?: boolean}} [choice] certValid: only certificates still
   *   valid; multiCerts: let the user choose among several
   * @param {CallOptions} [options]
   * @returns {Promise<Envelope<CertificateByCN>>}
   */
  selectCertificateByCN(commonName, choice = {}, options = {}) {
    return /** @type {Promise<Envelope<CertificateByCN>>} */ (
      this.call('selectCertificateByCN', { commonName, ...choice }, options));
  }

  /**
   * GetMatchedCN: common names of the certificates (on tokens of the given models) that match.
   * @param {MatchQuery} query
   * @param {CallOptions} [options]
   * @returns {Promise<Envelope<string[]>>}
   */
  getMatchedCN(query, options) { return /** @type {Promise<Envelope<string[]>>} */ (this.call('GetMatchedCN', query, options)); }

  /**
   * GetDiffCertByCN: common names of the certificates whose common name differs from SearchCN.
   * @param {MatchQuery} query
   * @param {CallOptions} [options]
   * @returns {Promise<Envelope<string[]>>}
   */
  getDiffCertByCN(query, options) {
    return /** @type {Promise<Envelope<string[]>>} */ (this.call('GetDiffCertByCN', query, options));
  }

  // ---- Signing ---------------------------------------------------------------------------------

  /**
   * Sign: RSA PKCS#1 v1.5 signatures over SHA-256 of each text's UTF-8 bytes, made on the token.
   * The agent asks the PIN in its dialog (no time-out) unless PWDCache kept it from an earlier
   * Sign or SignPKCS7, even after CheckPassword. `result`: one upper-case hexadecimal signature per
   * text, in order; verifySignature() checks one. At most DEFAULT_MAX_SIGN_TEXTS texts per call
   * (unless the agent is set otherwise): more reject with `http-status` 413.
   * @param {string[]} texts
   * @param {SignOptions} [signOptions] name the signer by serialNo or commonName
   * @param {CallOptions} [options]
   * @returns {Promise<Envelope<string[]>>}
   */
  sign(texts, signOptions = {}, options = {}) {
    return /** @type {Promise<Envelope<string[]>>} */ (
      this.call('Sign', texts, { ...options, topLevel: { ...signOptions } }));
  }

  /**
   * SignPKCS7: a PKCS#7 signed-data per text (content: the text, certificate: the signer's).
   * `result`: one Base64 DER text per text, in order. Every character of each text is signed,
   * whatever its length. The PIN and the limit on texts as for sign(). With `cades`, a CAdES-BES
   * signature; with `detached`, the content is left out.
   * @param {string[]} texts
   * @param {SignOptions & Pkcs7Options} [signOptions]
   * @param {CallOptions} [options]
   * @returns {Promise<Envelope<string[]>>}
   */
  signPKCS7(texts, signOptions = {}, options = {}) {
    return /** @type {Promise<Envelope<string[]>>} */ (
      this.call('SignPKCS7', texts, { ...options, topLevel: { ...signOptions } }));
  }

  /**
   * SignDigest: the token signs a digest the server computed (PAdES, XAdES, ASiC and the like).
   * The PIN dialog shows the hash and the digest's first and last 8 hexadecimal digits, for the
   * person to compare with what the server shows. `result`: the signature as upper-case
   * hexadecimal — RSA PKCS#1 v1.5 over the digest's DigestInfo (RSA-PSS with padding 'PSS', a salt
   * as long as the digest; HTTP 501 when the token has no PSS), the DER ECDSA-Sig-Value for an EC
   * key. A digest whose length does not fit its hash is HTTP 400.
   * @param {string} digest hexadecimal
   * @param {'SHA-256'|'SHA-384'|'SHA-512'} hash the hash that made it
   * @param {SignerChoice & {padding?: 'PKCS1'|'PSS'}} [signOptions]
   * @param {CallOptions} [options]
   * @returns {Promise<Envelope<string>>}
   */
  signDigest(digest, hash, signOptions = {}, options = {}) {
    const { padding, ...choice } = signOptions;
    const data = padding === undefined ? { digest, hash } : { digest, hash, padding };
    return /** @type {Promise<Envelope<string>>} */ (this.call('SignDigest', data, { ...options, topLevel: { ...choice } }));
  }

  /**
   * Authenticate: sign-in with the token. The agent signs hash(origin) || hash(challengeNonce),
   * the origin being this page's as the browser sent it (never a value a page passes), and answers
   * a Web eID authentication token ("web-eid:1.0") for the server to validate. The PIN dialog
   * says "Sign in to" this page's origin.
   * @param {string} challengeNonce the server's nonce, 44 to 128 characters (Base64 of 32 random
   *   bytes or more); other lengths are HTTP 400
   * @param {SignerChoice & {algorithm?: 'RS256'|'PS256'|'ES256'|'ES384'|'ES512'}} [signOptions]
   *   an RSA key signs RS256 unless `algorithm` is 'PS256' (HTTP 501 when the token has no PSS);
   *   an EC key the algorithm of its curve
   * @param {CallOptions} [options]
   * @returns {Promise<Envelope<AuthToken>>}
   */
  authenticate(challengeNonce, signOptions = {}, options = {}) {
    const { algorithm, ...choice } = signOptions;
    const data = algorithm === undefined ? { challengeNonce } : { challengeNonce, algorithm };
    return /** @type {Promise<Envelope<AuthToken>>} */ (
      this.call('Authenticate', data, { ...options, topLevel: { ...choice } }));
  }

  // ---- Enrolment -------------------------------------------------------------------------------

  /**
   * createPKCS10: generates a key pair on the token and answers a PKCS#10 request for it
   * (`result`: the PEM body, Base64 lines without header and footer).
   * @param {string} commonName subject common name
   * @param {number|KeyChoice} [key] RSA key size in bits (default 2048), or the key to make
   *   (`{keyType: 'EC', curve: 'P-384'}`: an EC pair, signed ecdsa-with-SHA256)
   * @param {CallOptions} [options]
   * @returns {Promise<Envelope<string>>}
   */
  createPKCS10(commonName, key, options) {
    /** @type {{commonName: string, keyLength?: number, keyType?: 'RSA'|'EC', curve?: string}} */
    const data = { commonName };
    if (typeof key === 'number') data.keyLength = key;
    else if (key?.keyType === 'EC') Object.assign(data, { keyType: 'EC' }, key.curve ? { curve: key.curve } : {});
    else if (key?.keyType === 'RSA' && key.keyLength !== undefined) data.keyLength = key.keyLength;
    return /** @type {Promise<Envelope<string>>} */ (this.call('createPKCS10', data, options));
  }

  /**
   * installCert: stores the issued certificate next to its key pair on the token.
   * @param {string} certificate PEM, or Base64 DER
   * @param {CallOptions} [options]
   * @returns {Promise<Envelope<undefined>>}
   */
  installCert(certificate, options) {
    return /** @type {Promise<Envelope<undefined>>} */ (this.call('installCert', { certificate }, options));
  }

  // ---- Card ------------------------------------------------------------------------------------

  /**
   * getCardSN: the card serial number stored on the token.
   * @param {CallOptions} [options]
   * @returns {Promise<Envelope<string>>}
   */
  getCardSN(options) { return /** @type {Promise<Envelope<string>>} */ (this.call('getCardSN', undefined, options)); }

  /**
   * setCardSN: stores the card serial number on the token.
   * @param {string} serialNumber
   * @param {CallOptions} [options]
   * @returns {Promise<Envelope<undefined>>}
   */
  setCardSN(serialNumber, options) {
    return /** @type {Promise<Envelope<undefined>>} */ (this.call('setCardSN', { serial_number: serialNumber }, options));
  }

  /**
   * makeCard: writes the identity values and generates the card's key pair.
   * @param {string} userId
   * @param {string} organizationId
   * @param {CallOptions} [options]
   * @returns {Promise<Envelope<undefined>>}
   */
  makeCard(userId, organizationId, options) {
    return /** @type {Promise<Envelope<undefined>>} */ (
      this.call('makeCard', { user_id: userId, organization_id: organizationId }, options));
  }

  /**
   * MakeRequestCertB64: a PKCS#10 request for the card's key pair.
   * @param {CallOptions} [options]
   * @returns {Promise<Envelope<string>>}
   */
  makeRequestCertB64(options) {
    return /** @type {Promise<Envelope<string>>} */ (this.call('MakeRequestCertB64', undefined, options));
  }

  /**
   * LoadCertB64: stores the card's issued certificate.
   * @param {string} certificate Base64 DER (or PEM)
   * @param {CallOptions} [options]
   * @returns {Promise<Envelope<undefined>>}
   */
  loadCertB64(certificate, options) {
    return /** @type {Promise<Envelope<undefined>>} */ (this.call('LoadCertB64', { certificate }, options));
  }

  /**
   * GetCertSN: serial number (hexadecimal) of the card's certificate.
   * @param {CallOptions} [options]
   * @returns {Promise<Envelope<string>>}
   */
  getCertSN(options) { return /** @type {Promise<Envelope<string>>} */ (this.call('GetCertSN', undefined, options)); }

  /**
   * getSID: the card's identity values.
   * @param {CallOptions} [options]
   * @returns {Promise<Envelope<CardIdentity>>}
   */
  getSID(options) { return /** @type {Promise<Envelope<CardIdentity>>} */ (this.call('getSID', undefined, options)); }

  // ---- Encryption ------------------------------------------------------------------------------

  /**
   * EncryptPin: protects a user id and PIN for the web application's server (RSA + Triple-DES).
   * `result`: hexadecimal.
   * @param {string} userId
   * @param {string} userPin
   * @param {string} certificate the server's certificate, PEM or Base64 DER
   * @param {CallOptions} [options]
   * @returns {Promise<Envelope<string>>}
   */
  encryptPin(userId, userPin, certificate, options) {
    return /** @type {Promise<Envelope<string>>} */ (
      this.call('EncryptPin', { user_id: userId, user_pin: userPin, certificate }, options));
  }

  /**
   * EncryptPinByPubkey: as EncryptPin, with the server's RSA public key given as numbers.
   * @param {string} userId
   * @param {string} userPin
   * @param {string} publicKey modulus in hexadecimal
   * @param {string} exponents public exponent in hexadecimal
   * @param {CallOptions} [options]
   * @returns {Promise<Envelope<string>>}
   */
  encryptPinByPubkey(userId, userPin, publicKey, exponents, options) {
    return /** @type {Promise<Envelope<string>>} */ (
      this.call('EncryptPinByPubkey', { user_id: userId, user_pin: userPin, publicKey, exponents }, options));
  }

  /**
   * ExchangeKey: makes a new session key and answers it RSA-encrypted for the server
   * (`result`: hexadecimal).
   * @param {{publicKey?: string, certificate?: string}} key publicKey: modulus in Base64; or
   *   certificate: PEM or Base64 DER
   * @param {CallOptions} [options]
   * @returns {Promise<Envelope<string>>}
   */
  exchangeKey(key, options) { return /** @type {Promise<Envelope<string>>} */ (this.call('ExchangeKey', key, options)); }

  /**
   * Encrypt: encrypts a text with a DES key, or with the session key.
   * @param {string} key 16 hexadecimal digits, or "session"
   * @param {string} sourceData the text
   * @param {CallOptions} [options]
   * @returns {Promise<Envelope<string>>} `result`: the ciphertext in hexadecimal
   */
  encrypt(key, sourceData, options) {
    return /** @type {Promise<Envelope<string>>} */ (this.call('Encrypt', { key, source_data: sourceData }, options));
  }

  /**
   * Decrypt: the reverse of Encrypt.
   * @param {string} key 16 hexadecimal digits, or "session"
   * @param {string} sourceData the ciphertext in hexadecimal
   * @param {CallOptions} [options]
   * @returns {Promise<Envelope<string>>} `result`: the text
   */
  decrypt(key, sourceData, options) {
    return /** @type {Promise<Envelope<string>>} */ (this.call('Decrypt', { key, source_data: sourceData }, options));
  }
}

export default KestoClient;
