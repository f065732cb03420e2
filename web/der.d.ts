/**
 * One DER element: tag, where its content lies, and where it ends.
 * @typedef {{tag: number, start: number, end: number, header: number, bytes: Uint8Array}} DerElement
 */
/**
 * A Name as "CN=..., O=..." and its first common name.
 * @typedef {{text: string, commonName: string}} PrintedName
 */
/**
 * Bytes of a Base64 text (line breaks allowed).
 * @param {string} text
 * @returns {Uint8Array<ArrayBuffer>}
 */
export function fromBase64(text: string): Uint8Array<ArrayBuffer>;
/**
 * Bytes of a hexadecimal text.
 * @param {string} hex
 * @returns {Uint8Array<ArrayBuffer>}
 */
export function fromHex(hex: string): Uint8Array<ArrayBuffer>;
/**
 * Upper-case hexadecimal of bytes.
 * @param {Uint8Array} bytes
 * @returns {string}
 */
export function toHex(bytes: Uint8Array): string;
/**
 * The DER element of `bytes` at `at`.
 * @param {Uint8Array} bytes
 * @param {number} [at]
 * @returns {DerElement}
 */
export function readElement(bytes: Uint8Array, at?: number): DerElement;
/**
 * The elements inside a constructed element.
 * @param {DerElement} element
 * @returns {DerElement[]}
 */
export function children(element: DerElement): DerElement[];
/**
 * A Name as "CN=..., O=..." in its own order, and its common name.
 * @param {DerElement} nameElement
 * @returns {PrintedName}
 */
export function readName(nameElement: DerElement): PrintedName;
/**
 * Subject, issuer, serial number and public key (SubjectPublicKeyInfo DER) of a certificate.
 * @param {Uint8Array} der
 * @returns {{serialNumber: string, issuer: PrintedName, subject: PrintedName, spki: Uint8Array<ArrayBuffer>}}
 */
export function readCertificate(der: Uint8Array): {
    serialNumber: string;
    issuer: PrintedName;
    subject: PrintedName;
    spki: Uint8Array<ArrayBuffer>;
};
/**
 * @typedef {object} SignedData
 * @property {Uint8Array<ArrayBuffer>|null} content the signed text's bytes, when included
 * @property {Uint8Array<ArrayBuffer>[]} certificates DER of each certificate included
 * @property {{issuer: PrintedName, serialNumber: string}} signer
 * @property {Uint8Array<ArrayBuffer>|null} signedAttributes the authenticated attributes as signed (a SET)
 * @property {Uint8Array<ArrayBuffer>|null} messageDigest
 * @property {Uint8Array<ArrayBuffer>} signature
 */
/**
 * The parts of a PKCS#7 signed-data that a check needs: content, certificates, and its first
 * signer (issuer, serial number, authenticated attributes as signed, message digest, signature).
 * @param {Uint8Array} der
 * @returns {SignedData}
 */
export function readSignedData(der: Uint8Array): SignedData;
/**
 * Checks an RSA PKCS#1 v1.5 SHA-256 signature with WebCrypto.
 * @param {Uint8Array<ArrayBuffer>} spki
 * @param {Uint8Array<ArrayBuffer>} signature
 * @param {Uint8Array<ArrayBuffer>} data
 * @returns {Promise<boolean>}
 */
export function verifyRsaSha256(spki: Uint8Array<ArrayBuffer>, signature: Uint8Array<ArrayBuffer>, data: Uint8Array<ArrayBuffer>): Promise<boolean>;
/**
 * Checks a PKCS#7 signed-data: its signer's signature and, with attributes, the content digest.
 * @param {SignedData} signed
 * @param {Uint8Array<ArrayBuffer>} spki
 * @returns {Promise<boolean>}
 */
export function verifySignedData(signed: SignedData, spki: Uint8Array<ArrayBuffer>): Promise<boolean>;
/**
 * One DER element: tag, where its content lies, and where it ends.
 */
export type DerElement = {
    tag: number;
    start: number;
    end: number;
    header: number;
    bytes: Uint8Array;
};
/**
 * A Name as "CN=..., O=..." and its first common name.
 */
export type PrintedName = {
    text: string;
    commonName: string;
};
export type SignedData = {
    /**
     * the signed text's bytes, when included
     */
    content: Uint8Array<ArrayBuffer> | null;
    /**
     * DER of each certificate included
     */
    certificates: Uint8Array<ArrayBuffer>[];
    signer: {
        issuer: PrintedName;
        serialNumber: string;
    };
    /**
     * the authenticated attributes as signed (a SET)
     */
    signedAttributes: Uint8Array<ArrayBuffer> | null;
    messageDigest: Uint8Array<ArrayBuffer> | null;
    signature: Uint8Array<ArrayBuffer>;
};
