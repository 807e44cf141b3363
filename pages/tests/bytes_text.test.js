import { describe, expect, it } from 'vitest'
import {
  assembleMessage,
  bytesJsonText,
  carriesBytes,
  commandMessageText,
  messageMembers,
  messageTextPieces,
} from '../src/bytes_text.js'

describe('bytesJsonText', () => {
  it.each([
    ['empty', [], '[]'],
    ['the ends of the range', [0, 255], '[0,255]'],
    ['one digit, two and three', [7, 42, 100], '[7,42,100]'],
    ['a single zero', [0], '[0]'],
  ])('writes %s', (_name, values, text) => {
    expect(bytesJsonText(new Uint8Array(values))).toBe(text)
  })

  it('round-trips every value and a long run through JSON', () => {
    const bytes = new Uint8Array(70000)
    for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 7919 + (i >> 8)) & 0xff
    bytes.set(Array.from({ length: 256 }, (_, n) => n))
    expect(JSON.parse(bytesJsonText(bytes))).toEqual(Array.from(bytes))
  })

  it('reads only the view it is given', () => {
    const buffer = new Uint8Array([9, 1, 2, 3, 9])
    expect(bytesJsonText(buffer.subarray(1, 4))).toBe('[1,2,3]')
  })
})

describe('the message text', () => {
  it('writes {cmd, args} with the byte arrays as number lists, in member order', async () => {
    const text = await commandMessageText('upload_avatar', {
      bytes: new Uint8Array([137, 80, 0]),
      filename: '头像 "1".png',
      mime: 'image/png',
      skipped: undefined,
    })
    expect(text).toBe(
      '{"cmd":"upload_avatar","args":{"bytes":[137,80,0],"filename":"头像 \\"1\\".png","mime":"image/png"}}',
    )
    expect(JSON.parse(text)).toEqual({
      cmd: 'upload_avatar',
      args: { bytes: [137, 80, 0], filename: '头像 "1".png', mime: 'image/png' },
    })
  })

  it('reads a Blob (a picked file) as its bytes', async () => {
    const file = new File([new Uint8Array([255, 0, 10])], 'a.png', { type: 'image/png' })
    expect(carriesBytes({ bytes: file })).toBe(true)
    expect(JSON.parse(await commandMessageText('upload_avatar', { bytes: file })).args.bytes).toEqual([255, 0, 10])
  })

  it('leaves the byte arrays unread until the text is assembled (the worker part)', () => {
    const bytes = new Uint8Array([1, 2])
    const members = messageMembers({ filename: 'a.png', bytes, nested: { list: new Uint8Array([3]) } })
    expect(members).toEqual([
      ['filename', '"a.png"'],
      ['bytes', bytes],
      ['nested', '{"list":[3]}'],
    ])
    expect(structuredClone(members)).toEqual(members)
    expect(JSON.parse(assembleMessage('save_share_image', members)).args.bytes).toEqual([1, 2])
  })

  it.each([
    ['no bytes', [], 8],
    ['one byte, small pieces', [255], 8],
    ['bytes across many pieces', Array.from({ length: 1000 }, (_, i) => (i * 37) & 0xff), 16],
    ['bytes in one piece', [1, 22, 233], 1 << 18],
  ])('writes the same text in pieces as they are asked for: %s', (_name, values, pieceChars) => {
    const members = messageMembers({ name: 'a "b".png', bytes: new Uint8Array(values), mime: 'image/png' })
    const pieces = [...messageTextPieces('upload_avatar', members, pieceChars)]
    expect(pieces.join('')).toBe(assembleMessage('upload_avatar', members))
    for (const piece of pieces) expect(piece.length).toBeLessThanOrEqual(pieceChars)
  })

  it.each([
    [{ bytes: new Uint8Array(0) }, true],
    [{ bytes: [1, 2] }, false],
    [{ nested: { bytes: new Uint8Array(1) } }, false],
    [null, false],
    [undefined, false],
  ])('tells which calls carry bytes: %o', (args, carries) => {
    expect(carriesBytes(args)).toBe(carries)
  })
})
