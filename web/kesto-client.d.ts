/**
 * Whether an action may wait for a person, its name matched without regard to letter case.
 * @param {string} action
 * @returns {boolean}
 */
export function isWaitingAction(action: string): boolean;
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
export function isOk<R>(envelope: Envelope<R>): envelope is Envelope<R> & {
    error_code: "0";
    result: R;
};
/**
 * The public key (SubjectPublicKeyInfo, DER) of an X.509 certificate, as WebCrypto's
 * importKey('spki', ...) takes it.
 * @param {string|ArrayBuffer|Uint8Array} certificate Base64 DER (as the agent answers it), PEM, or DER bytes
 * @returns {ArrayBuffer}
 */
export function certificatePublicKey(certificate: string | ArrayBuffer | Uint8Array): ArrayBuffer;
/**
 * The certificate's public key as a WebCrypto key for the signatures Sign makes: RSASSA-PKCS1-v1_5
 * for an RSA key, ECDSA on its curve for an EC key.
 * @param {string|ArrayBuffer|Uint8Array} certificate Base64 DER, PEM, or DER bytes
 * @param {'SHA-256'|'SHA-384'|'SHA-512'} [hash] the hash the Sign request asked (default SHA-256)
 * @returns {Promise<CryptoKey>}
 */
export function importCertificateKey(certificate: string | ArrayBuffer | Uint8Array, hash?: "SHA-256" | "SHA-384" | "SHA-512"): Promise<CryptoKey>;
/**
 * Checks one signature that Sign answered over the text's UTF-8 bytes: RSA PKCS#1 v1.5, or for an
 * EC certificate the DER ECDSA-Sig-Value (converted here to the r||s WebCrypto wants).
 * @param {string|ArrayBuffer|Uint8Array} certificate the signer's certificate (Base64 DER, PEM, or DER bytes)
 * @param {string} text the text as it was sent to Sign
 * @param {string} signature the hexadecimal signature from Sign's result
 * @param {'SHA-256'|'SHA-384'|'SHA-512'} [hash] the hash the Sign request asked (default SHA-256)
 * @returns {Promise<boolean>}
 */
export function verifySignature(certificate: string | ArrayBuffer | Uint8Array, text: string, signature: string, hash?: "SHA-256" | "SHA-384" | "SHA-512"): Promise<boolean>;
/** Version of this client. */
export const VERSION: "1.4.0";
/**
 * Most texts one Sign or SignPKCS7 request carries unless the agent's settings name another
 * limit (`max_sign_texts`); a larger batch is refused with HTTP 413 before the token is touched:
 * split it into several calls.
 */
export const DEFAULT_MAX_SIGN_TEXTS: 1000;
/** Ports the agent may listen on, in the order it tries them. */
export const AGENT_PORTS: readonly number[];
/**
 * A language of the agent's dialogs, as SetLanguage takes it (the agent ignores letter case).
 * @typedef {'en-us'|'zh-tw'|'zh-cn'|'en-US'|'zh-TW'|'zh-CN'} Language
 */
/**
 * Languages SetLanguage accepts: English, Traditional Chinese, Simplified Chinese, in any letter
 * case. Any other value ("en", "zh-Hant", ...) is answered HTTP 501.
 * @type {readonly Language[]}
 */
export const LANGUAGES: readonly Language[];
/** Meaning of each HTTP status the agent answers other than 200. */
export const HTTP_STATUS_MEANINGS: Readonly<{
    400: "bad request: no \"action\", a required \"data\" missing, or a parameter missing or empty";
    411: "length required: the request had no Content-Length";
    413: string;
    422: "the request body is not JSON";
    500: "the agent failed to answer the request";
    501: "unknown action, or a value the agent does not support (token model, language)";
    503: "the agent cannot take the request now; send it again";
}>;
/**
 * Actions that may wait for a person (PIN, keypad, certificate choice, re-plug): no time-out.
 * Written as the agent's action table writes them; use isWaitingAction() to test a name, which
 * ignores letter case as the agent does.
 */
export const WAITING_ACTIONS: Readonly<Set<string>>;
/**
 * The error codes a page can find in an envelope's `error_code`, as the agent writes them. Any
 * other code below "0x500" is a PKCS#11 return value of the token's module, passed on unchanged.
 * These are codes inside a 200 answer, not HTTP statuses: "0x501" is "object not found".
 */
export const ErrorCode: Readonly<{
    OK: "0";
    CANCELLED: "0x1";
    PIN_INCORRECT: "0xA0";
    PIN_INVALID: "0xA1";
    PIN_LOCKED: "0xA4";
    TOKEN_NOT_PRESENT: "0xE0";
    USER_ALREADY_LOGGED_IN: "0x100";
    USER_NOT_LOGGED_IN: "0x101";
    BUFFER_TOO_SMALL: "0x150";
    MISSING_QUERY_KEY: "0x190";
    LIBRARY_NOT_LOADED: "0x500";
    OBJECT_NOT_FOUND: "0x501";
    REPLUG_TIMEOUT: "0x502";
    BUSY: "0x503";
    URL_FORBIDDEN: "0x1001";
    PKCS7_NOT_SIGNED: "0x2002";
    NO_MEMORY: "0x2003";
    CERTIFICATE_UNREADABLE: "0x2004";
    MEMORY_STREAM_FAILED: "0x2005";
    REQUEST_KEY_FAILED: "0x2006";
    REQUEST_NAME_FAILED: "0x2007";
    REQUEST_VERSION_FAILED: "0x2009";
    REQUEST_PUBLIC_KEY_FAILED: "0x200A";
    REQUEST_SUBJECT_FAILED: "0x200B";
    CERTIFICATE_PUBLIC_KEY_FAILED: "0x200C";
    CERTIFICATE_SERIAL_FAILED: "0x200D";
    CERTIFICATE_ISSUER_FAILED: "0x200E";
    CERTIFICATE_SUBJECT_FAILED: "0x200F";
    CERTIFICATE_NOT_BEFORE_FAILED: "0x2010";
    CERTIFICATE_NOT_AFTER_FAILED: "0x2011";
    REQUEST_NAME_ENTRY_FAILED: "0x2013";
    REQUEST_ENCODE_FAILED: "0x2014";
    REQUEST_PEM_FAILED: "0x2015";
    CERTIFICATE_EMPTY: "0x2016";
    TOKEN_CERTIFICATE_UNREADABLE: "0x2017";
    NO_MATCHING_KEY_PAIR: "0x2018";
    CERTIFICATE_ALREADY_ON_TOKEN: "0x2019";
    CERTIFICATE_EXPIRED: "0x201A";
    KEY_MISSING: "0x3002";
    IV_MISSING: "0x3003";
    RANDOM_LENGTH: "0x3004";
    INPUT_MISSING: "0x3005";
    MODE_UNSUPPORTED: "0x3006";
    OUTPUT_TOO_SMALL: "0x3007";
    ENCRYPT_INIT_FAILED: "0x3009";
    DECRYPT_INIT_FAILED: "0x300A";
    ENCRYPT_FAILED: "0x300B";
    DECRYPT_FAILED: "0x300C";
    ENCRYPT_FINAL_FAILED: "0x300D";
    DECRYPT_FINAL_FAILED: "0x300E";
    KEY_UNREADABLE: "0x3010";
    RSA_PADDING_CHOICE: "0x3012";
    PKEY_CONTEXT_FAILED: "0x3013";
    PKEY_INIT_FAILED: "0x3014";
    RSA_PADDING_FAILED: "0x3016";
    PKEY_OUTPUT_LENGTH_FAILED: "0x3017";
    RSA_ENCRYPT_FAILED: "0x3018";
    DIGEST_FAILED: "0x301A";
}>;
/** Error code the agent answers to a page whose host is not allowed (ErrorCode.URL_FORBIDDEN). */
export const FORBIDDEN_CODE: "0x1001";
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
export const ERROR_KINDS: readonly ErrorKind[];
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
    constructor(kind: ErrorKind, message: string, details?: {
        status?: number;
        envelope?: Envelope;
        errorCode?: string;
        agent?: string;
        sent?: boolean;
        cause?: unknown;
    });
    /** What went wrong, one of ERROR_KINDS. @type {ErrorKind} */
    kind: ErrorKind;
    /** HTTP status of the agent's answer (kind 'http-status'). @type {number|undefined} */
    status: number | undefined;
    /** The agent's envelope, when there was one (kind 'forbidden'). @type {Envelope|undefined} */
    envelope: Envelope | undefined;
    /** The envelope's error_code as text (kind 'forbidden': "0x1001"). @type {string|undefined} */
    errorCode: string | undefined;
    /** Address of the agent the call went to, if one was found. @type {string|undefined} */
    agent: string | undefined;
    /**
     * Kind 'aborted': true when the request had reached the agent, which may still carry it out
     * (and keeps a dialog it opened open until the person finishes or cancels it); false when it
     * was never sent. @type {boolean|undefined}
     */
    sent: boolean | undefined;
    cause: unknown;
}
/**
 * The client of one page. Calls are sent one at a time, in order, as the agent serves them.
 */
export class KestoClient {
    /**
     * The state of the browser's local-network permission for this page: 'granted', 'prompt',
     * 'denied', or 'unsupported' when the browser has no such permission (it then does not ask).
     * @returns {Promise<'granted'|'prompt'|'denied'|'unsupported'>}
     */
    static localNetworkPermission(): Promise<"granted" | "prompt" | "denied" | "unsupported">;
    /**
     * Whether this page counts as public for Local Network Access (not localhost or private).
     * @returns {boolean}
     */
    static pageIsPublic(): boolean;
    /**
     * Whether this page is not a secure context (plain HTTP from a host other than this computer).
     * @returns {boolean}
     */
    static pageIsInsecure(): boolean;
    /** @param {ClientOptions} [options] */
    constructor(options?: ClientOptions);
    /** Ports looked at, in order. @type {number[]} */
    ports: number[];
    /** Whether plain HTTP is tried when HTTPS fails (never unless asked: PINs would go in clear). */
    allowHttp: boolean;
    /** Time-out in ms of actions that never wait for a person (0: none). */
    timeout: number;
    /** Time-out in ms of each look for the agent. */
    probeTimeout: number;
    /** Address of the agent. */
    host: string;
    /** Whether the agent's port is remembered for the page's origin, across sessions. */
    remember: boolean;
    /** @private @type {typeof fetch} */
    private _fetch;
    /** Address of the agent found, e.g. "https://127.0.0.1:35441/"; null until found. @type {string|null} */
    agent: string | null;
    /** @private @type {Promise<unknown>} */
    private _queue;
    /**
     * How the client reaches the agent: 'https', 'http' (plain HTTP: neither encrypted nor
     * authenticated, see the README), or null until the agent is found.
     * @returns {'https'|'http'|null}
     */
    get scheme(): "https" | "http" | null;
    /**
     * Finds the agent (where a page of this origin found it last, else the first answering port,
     * HTTPS first, then plain HTTP if allowed) and remembers it. Rejects with a KestoError saying
     * why none could be reached, or with kind 'forbidden' when the agent found refuses this page.
     * @returns {Promise<string>} the agent's address
     */
    connect(): Promise<string>;
    /** @private @param {number} probeTimeout @returns {Promise<string>} */
    private _look;
    /** Forgets the agent found, so that the next call looks for it again. */
    forget(): void;
    /** @private @param {string} url @param {Envelope} envelope @returns {string} */
    private _found;
    /** @private @returns {number|null} */
    private _recall;
    /**
     * Sends one action and resolves with the agent's envelope. The name is matched by the agent,
     * and by the client (for the time-out of actions that wait for a person), without regard to
     * letter case.
     * @param {string} action the action name
     * @param {unknown} [data] the action's "data"; left out of the request when undefined
     * @param {RawCallOptions} [options]
     * @returns {Promise<Envelope>}
     */
    call(action: string, data?: unknown, options?: RawCallOptions): Promise<Envelope>;
    /**
     * @private
     * @param {string} action @param {unknown} data @param {RawCallOptions} options
     * @param {{sent: boolean, dropped: boolean}} ticket
     * @returns {Promise<Envelope|undefined>}
     */
    private _call;
    /** @private @param {string} url @param {number} timeout @returns {Promise<Envelope>} */
    private _probe;
    /** @private @param {number} port @returns {Promise<'answers'|'silent'|'none'>} */
    private _knock;
    /** @private @param {unknown} cause @param {Set<number>} [silent] @returns {Promise<KestoError>} */
    private _diagnose;
    /**
     * GetAPIVersion: the agent's version text in `result`.
     * @param {CallOptions} [options]
     * @returns {Promise<Envelope<string>>}
     */
    getAPIVersion(options?: CallOptions): Promise<Envelope<string>>;
    /**
     * GetAgentInfo: the agent's version, the API version and the features it has, so that a page can
     * check before it asks (an agent older than this action answers HTTP 501: kind 'http-status').
     * Answered even while another request's action runs.
     * @param {CallOptions} [options]
     * @returns {Promise<Envelope<AgentInfo>>}
     */
    getAgentInfo(options?: CallOptions): Promise<Envelope<AgentInfo>>;
    /**
     * SetLanguage: the language of the agent's dialogs and menu, at once and for its next starts.
     * @param {Language} language one of LANGUAGES, in any letter case ("en", "zh-Hant" and the like
     *   are answered HTTP 501)
     * @param {CallOptions} [options]
     * @returns {Promise<Envelope<undefined>>}
     */
    setLanguage(language: Language, options?: CallOptions): Promise<Envelope<undefined>>;
    /**
     * LoadLib: loads the token model's PKCS#11 module and reads the token. With no token present the
     * agent asks the user to plug it in (no time-out).
     * @param {'eToken'|'TWCA'|(string & {})} model token model, in any letter case: "eToken", "TWCA", or
     *   a module the system has registered ("opensc-pkcs11", "softhsm2", ...); another: HTTP 501
     * @param {CallOptions} [options]
     * @returns {Promise<Envelope<TokenIdentity>>}
     */
    loadLib(model: "eToken" | "TWCA" | (string & {}), options?: CallOptions): Promise<Envelope<TokenIdentity>>;
    /**
     * CheckPassword: logs in to the token. Without a password, or with an empty one, the agent shows
     * its PIN dialog (no time-out). Error codes: "0xA0" wrong PIN, "0xA4" locked, "0x1" cancelled.
     * Sign and SignPKCS7 still ask for the PIN afterwards unless their PWDCache keeps it.
     * @param {string} [password] the PIN; omit it to let the user type it into the agent's dialog
     * @param {string} [commonName] shown in the PIN dialog
     * @param {CallOptions} [options]
     * @returns {Promise<Envelope<undefined>>}
     */
    checkPassword(password?: string, commonName?: string, options?: CallOptions): Promise<Envelope<undefined>>;
    /**
     * SetPassword: changes the token PIN.
     * @param {string} oldPassword
     * @param {string} newPassword
     * @param {CallOptions} [options]
     * @returns {Promise<Envelope<undefined>>}
     */
    setPassword(oldPassword: string, newPassword: string, options?: CallOptions): Promise<Envelope<undefined>>;
    /**
     * ShowGR: the captcha keypad asks the PIN and logs in (no time-out).
     * @param {CallOptions} [options]
     * @returns {Promise<Envelope<undefined>>}
     */
    showGR(options?: CallOptions): Promise<Envelope<undefined>>;
    /**
     * Close: logs out, unloads the module and forgets a cached PIN.
     * @param {CallOptions} [options]
     * @returns {Promise<Envelope<undefined>>}
     */
    close(options?: CallOptions): Promise<Envelope<undefined>>;
    /**
     * selectCertificateBySerialNum: the token's certificate with this serial number (fewer members
     * than selectCertificateByCN answers).
     * @param {string} serialNumber hexadecimal, at most 64 digits
     * @param {CallOptions} [options]
     * @returns {Promise<Envelope<CertificateBySerial>>}
     */
    selectCertificateBySerialNum(serialNumber: string, options?: CallOptions): Promise<Envelope<CertificateBySerial>>;
    /**
     * selectCertificateByCN: the token's certificate with this common name; with several and
     * `multiCerts`, the user picks one (no time-out).
     * @param {string} commonName fewer than 64 characters
     * @param {{certValid?: boolean, multiCerts?: boolean}} [choice] certValid: only certificates still
     *   valid; multiCerts: let the user choose among several
     * @param {CallOptions} [options]
     * @returns {Promise<Envelope<CertificateByCN>>}
     */
    selectCertificateByCN(commonName: string, choice?: {
        certValid?: boolean;
        multiCerts?: boolean;
    }, options?: CallOptions): Promise<Envelope<CertificateByCN>>;
    /**
     * GetMatchedCN: common names of the certificates (on tokens of the given models) that match.
     * @param {MatchQuery} query
     * @param {CallOptions} [options]
     * @returns {Promise<Envelope<string[]>>}
     */
    getMatchedCN(query: MatchQuery, options?: CallOptions): Promise<Envelope<string[]>>;
    /**
     * GetDiffCertByCN: common names of the certificates whose common name differs from SearchCN.
     * @param {MatchQuery} query
     * @param {CallOptions} [options]
     * @returns {Promise<Envelope<string[]>>}
     */
    getDiffCertByCN(query: MatchQuery, options?: CallOptions): Promise<Envelope<string[]>>;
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
    sign(texts: string[], signOptions?: SignOptions, options?: CallOptions): Promise<Envelope<string[]>>;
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
    signPKCS7(texts: string[], signOptions?: SignOptions & Pkcs7Options, options?: CallOptions): Promise<Envelope<string[]>>;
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
    signDigest(digest: string, hash: "SHA-256" | "SHA-384" | "SHA-512", signOptions?: SignerChoice & {
        padding?: "PKCS1" | "PSS";
    }, options?: CallOptions): Promise<Envelope<string>>;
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
    authenticate(challengeNonce: string, signOptions?: SignerChoice & {
        algorithm?: "RS256" | "PS256" | "ES256" | "ES384" | "ES512";
    }, options?: CallOptions): Promise<Envelope<AuthToken>>;
    /**
     * createPKCS10: generates a key pair on the token and answers a PKCS#10 request for it
     * (`result`: the PEM body, Base64 lines without header and footer).
     * @param {string} commonName subject common name
     * @param {number|KeyChoice} [key] RSA key size in bits (default 2048), or the key to make
     *   (`{keyType: 'EC', curve: 'P-384'}`: an EC pair, signed ecdsa-with-SHA256)
     * @param {CallOptions} [options]
     * @returns {Promise<Envelope<string>>}
     */
    createPKCS10(commonName: string, key?: number | KeyChoice, options?: CallOptions): Promise<Envelope<string>>;
    /**
     * installCert: stores the issued certificate next to its key pair on the token.
     * @param {string} certificate PEM, or Base64 DER
     * @param {CallOptions} [options]
     * @returns {Promise<Envelope<undefined>>}
     */
    installCert(certificate: string, options?: CallOptions): Promise<Envelope<undefined>>;
    /**
     * getCardSN: the card serial number stored on the token.
     * @param {CallOptions} [options]
     * @returns {Promise<Envelope<string>>}
     */
    getCardSN(options?: CallOptions): Promise<Envelope<string>>;
    /**
     * setCardSN: stores the card serial number on the token.
     * @param {string} serialNumber
     * @param {CallOptions} [options]
     * @returns {Promise<Envelope<undefined>>}
     */
    setCardSN(serialNumber: string, options?: CallOptions): Promise<Envelope<undefined>>;
    /**
     * makeCard: writes the identity values and generates the card's key pair.
     * @param {string} userId
     * @param {string} organizationId
     * @param {CallOptions} [options]
     * @returns {Promise<Envelope<undefined>>}
     */
    makeCard(userId: string, organizationId: string, options?: CallOptions): Promise<Envelope<undefined>>;
    /**
     * MakeRequestCertB64: a PKCS#10 request for the card's key pair.
     * @param {CallOptions} [options]
     * @returns {Promise<Envelope<string>>}
     */
    makeRequestCertB64(options?: CallOptions): Promise<Envelope<string>>;
    /**
     * LoadCertB64: stores the card's issued certificate.
     * @param {string} certificate Base64 DER (or PEM)
     * @param {CallOptions} [options]
     * @returns {Promise<Envelope<undefined>>}
     */
    loadCertB64(certificate: string, options?: CallOptions): Promise<Envelope<undefined>>;
    /**
     * GetCertSN: serial number (hexadecimal) of the card's certificate.
     * @param {CallOptions} [options]
     * @returns {Promise<Envelope<string>>}
     */
    getCertSN(options?: CallOptions): Promise<Envelope<string>>;
    /**
     * getSID: the card's identity values.
     * @param {CallOptions} [options]
     * @returns {Promise<Envelope<CardIdentity>>}
     */
    getSID(options?: CallOptions): Promise<Envelope<CardIdentity>>;
    /**
     * EncryptPin: protects a user id and PIN for the web application's server (RSA + Triple-DES).
     * `result`: hexadecimal.
     * @param {string} userId
     * @param {string} userPin
     * @param {string} certificate the server's certificate, PEM or Base64 DER
     * @param {CallOptions} [options]
     * @returns {Promise<Envelope<string>>}
     */
    encryptPin(userId: string, userPin: string, certificate: string, options?: CallOptions): Promise<Envelope<string>>;
    /**
     * EncryptPinByPubkey: as EncryptPin, with the server's RSA public key given as numbers.
     * @param {string} userId
     * @param {string} userPin
     * @param {string} publicKey modulus in hexadecimal
     * @param {string} exponents public exponent in hexadecimal
     * @param {CallOptions} [options]
     * @returns {Promise<Envelope<string>>}
     */
    encryptPinByPubkey(userId: string, userPin: string, publicKey: string, exponents: string, options?: CallOptions): Promise<Envelope<string>>;
    /**
     * ExchangeKey: makes a new session key and answers it RSA-encrypted for the server
     * (`result`: hexadecimal).
     * @param {{publicKey?: string, certificate?: string}} key publicKey: modulus in Base64; or
     *   certificate: PEM or Base64 DER
     * @param {CallOptions} [options]
     * @returns {Promise<Envelope<string>>}
     */
    exchangeKey(key: {
        publicKey?: string;
        certificate?: string;
    }, options?: CallOptions): Promise<Envelope<string>>;
    /**
     * Encrypt: encrypts a text with a DES key, or with the session key.
     * @param {string} key 16 hexadecimal digits, or "session"
     * @param {string} sourceData the text
     * @param {CallOptions} [options]
     * @returns {Promise<Envelope<string>>} `result`: the ciphertext in hexadecimal
     */
    encrypt(key: string, sourceData: string, options?: CallOptions): Promise<Envelope<string>>;
    /**
     * Decrypt: the reverse of Encrypt.
     * @param {string} key 16 hexadecimal digits, or "session"
     * @param {string} sourceData the ciphertext in hexadecimal
     * @param {CallOptions} [options]
     * @returns {Promise<Envelope<string>>} `result`: the text
     */
    decrypt(key: string, sourceData: string, options?: CallOptions): Promise<Envelope<string>>;
}
export default KestoClient;
/**
 * The agent's answer to one action.
 */
export type Envelope<R = unknown> = {
    /**
     * the action name as sent
     */
    action: string;
    /**
     * "0" on success, else "0x" and upper-case hexadecimal ("0xA0"): see ErrorCode
     */
    error_code: string;
    /**
     * text of a failure, when the agent has one
     */
    error_message?: string | undefined;
    /**
     * the action's output, on success of actions that answer one
     */
    result?: R | undefined;
};
/**
 * LoadLib's result: the token as it describes itself. `tokenModel` is the token's model field as
 * the token reports it: 16 characters, padded with spaces at the end (trim it to show it).
 */
export type TokenIdentity = {
    tokenModel: string;
    /**
     * firmware version, "major.minor"
     */
    tokenFW: string;
    /**
     * hardware version, "major.minor"
     */
    tokenHW: string;
};
/**
 * selectCertificateBySerialNum's result.
 */
export type CertificateBySerial = {
    /**
     * Base64 DER
     */
    certificate: string;
    /**
     * start of validity, "YYYYMMDDhhmmssZ"
     */
    StartDate: string;
    /**
     * end of validity, "YYYYMMDDhhmmssZ"
     */
    EndDate: string;
};
/**
 * selectCertificateByCN's result: more members than selectCertificateBySerialNum answers.
 */
export type CertificateByCN = {
    /**
     * Base64 DER
     */
    certificate: string;
    /**
     * issuer's name as printed, its parts joined by "; " ("C=TW; O=Kesto Demo; CN=Kesto Demo CA")
     */
    IssuerName: string;
    /**
     * subject's name as printed, likewise ("C=TW; O=Kesto Demo; CN=Demo User")
     */
    Subject: string;
    /**
     * serial number in upper-case hexadecimal
     */
    SerialNumber: string;
    /**
     * start of validity, "YYYYMMDDhhmmssZ"
     */
    StartDate: string;
    /**
     * end of validity, "YYYYMMDDhhmmssZ"
     */
    EndDate: string;
};
/**
 * getSID's result: the card's identity values.
 */
export type CardIdentity = {
    /**
     * user id
     */
    sid1: string;
    /**
     * organisation id
     */
    sid2: string;
};
export type CallOptions = {
    /**
     * milliseconds; only for actions that never wait for a person
     * (0: none). Default: the client's timeout.
     */
    timeout?: number | undefined;
    /**
     * aborts the call: one still waiting in the client's queue is never
     * sent; one already sent rejects at once (the agent may still finish it). Either way the call
     * rejects with a KestoError of kind 'aborted'.
     */
    signal?: AbortSignal | undefined;
};
/**
 * `topLevel`: members sent next to "action" and "data" (Sign's options).
 */
export type RawCallOptions = CallOptions & {
    topLevel?: Record<string, unknown>;
};
/**
 * The key pair createPKCS10 makes: EC on a curve (default P-256), or RSA of a size in bits.
 */
export type KeyChoice = {
    keyType: "EC";
    curve?: "P-256" | "P-384" | "P-521";
} | {
    keyType: "RSA";
    keyLength?: number;
};
/**
 * Top-level options of Sign and SignPKCS7.
 */
export type SignOptions = {
    /**
     * serial number (hexadecimal) of the signer certificate; takes
     * precedence over commonName
     */
    serialNo?: string | undefined;
    /**
     * common name of the signer certificate; also shown in the PIN dialog
     */
    commonName?: string | undefined;
    /**
     * ask the user to pull the token out and plug it in again first
     * (only after LoadLib found no token)
     */
    intervene?: boolean | undefined;
    /**
     * ask the PIN with the captcha keypad instead of the PIN dialog
     */
    enableGRD?: boolean | undefined;
    /**
     * keep the PIN for later Sign/SignPKCS7 calls until a call without
     * it, or Close
     */
    PWDCache?: boolean | undefined;
    /**
     * show the progress of the batch (the user may cancel: "0x1")
     */
    signingDialog?: boolean | undefined;
    /**
     * the hash of the signatures (default SHA-256),
     * for RSA and EC keys alike; pass the same to verifySignature()
     */
    hash?: "SHA-256" | "SHA-384" | "SHA-512" | undefined;
};
/**
 * Top-level options of SignPKCS7 beside those of Sign.
 */
export type Pkcs7Options = {
    /**
     * add the ESS signing-certificate-v2 attribute (the signer
     * certificate's SHA-256): a CAdES-BES signature, as PAdES, XAdES and ASiC validators require
     */
    cades?: boolean | undefined;
    /**
     * leave the text out of the signed-data (the server attaches it)
     */
    detached?: boolean | undefined;
};
/**
 * How Authenticate and SignDigest choose the certificate: by
 *   serialNo or commonName as Sign does; with neither, the person chooses among the token's
 *   certificates that can sign (the one there is taken without asking).
 */
export type SignerChoice = {
    serialNo?: string | undefined;
    commonName?: string | undefined;
    intervene?: boolean | undefined;
    enableGRD?: boolean | undefined;
    PWDCache?: boolean | undefined;
};
/**
 * A Web eID authentication token ("web-eid:1.0"): any validator of
 *   that format checks it for the page's origin and the server's nonce.
 */
export type AuthToken = {
    /**
     * Base64 DER of the signer's certificate
     */
    unverifiedCertificate: string;
    algorithm: "RS256" | "PS256" | "ES256" | "ES384" | "ES512";
    /**
     * Base64 of the signature over hash(origin) || hash(nonce) (the
     * algorithm's hash; ECDSA as r||s)
     */
    signature: string;
    format: "web-eid:1.0";
    /**
     * a URL naming the agent and its version
     */
    appVersion: string;
};
/**
 * What GetAgentInfo answers.
 */
export type AgentInfo = {
    /**
     * the agent's version
     */
    version: string;
    /**
     * the version of the request and envelope forms ("1.0.0")
     */
    apiVersion: string;
    /**
     * what this agent can do: "ec", "hash", "pinpad", "authenticate",
     * "signDigest", "cades", "busy503" (a newer agent may list more)
     */
    features: string[];
};
/**
 * Parameters of GetMatchedCN and GetDiffCertByCN.
 */
export type MatchQuery = {
    /**
     * token models, separated by "||"
     */
    model: string;
    /**
     * the token PIN
     */
    pswd: string;
    SearchCN?: string | undefined;
    SearchSubject?: string | undefined;
    CheckPrivateKey?: boolean | undefined;
    CheckCertExpired?: boolean | undefined;
};
export type ClientOptions = {
    /**
     * ports to look at, in order (default 35441..35445); give the agent's
     * when it was started with --ports
     */
    ports?: number[] | undefined;
    /**
     * address of the agent (default "127.0.0.1")
     */
    host?: string | undefined;
    /**
     * fall back to plain HTTP when HTTPS fails (default false); see `scheme`
     */
    allowHttp?: boolean | undefined;
    /**
     * time-out in ms of actions that never wait for a person (default
     * 15000; 0: none)
     */
    timeout?: number | undefined;
    /**
     * time-out in ms of each look for the agent: the requests that find
     * it and the one that works out why none answered (default 5000)
     */
    probeTimeout?: number | undefined;
    /**
     * remember the agent found for the page's session (sessionStorage),
     * so that later page loads look there first (default true)
     */
    remember?: boolean | undefined;
    /**
     * the fetch function to use (default: the browser's)
     */
    fetch?: typeof fetch | undefined;
};
/**
 * A language of the agent's dialogs, as SetLanguage takes it (the agent ignores letter case).
 */
export type Language = "en-us" | "zh-tw" | "zh-cn" | "en-US" | "zh-TW" | "zh-CN";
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
 */
export type ErrorKind = "http-status" | "forbidden" | "local-network" | "insecure-page" | "untrusted" | "busy" | "unreachable" | "timeout" | "bad-answer" | "aborted";
