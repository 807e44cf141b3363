// An empty `.catch(() => {})` or `catch {}` throws an error away without a word. Where ignoring
// is right, the reason is written inside the empty body; this rule accepts a body with a comment.
export default {
  meta: {
    type: 'problem',
    messages: { silent: 'Handle the error, or say in a comment inside why it may be ignored.' },
  },
  create(context) {
    const source = context.sourceCode
    const check = (body) => {
      if (
        body.type === 'BlockStatement' &&
        body.body.length === 0 &&
        source.getCommentsInside(body).length === 0
      ) {
        context.report({ node: body, messageId: 'silent' })
      }
    }
    return {
      "CallExpression[callee.property.name='catch']"(node) {
        const handler = node.arguments[0]
        if (handler && /FunctionExpression$/.test(handler.type)) check(handler.body)
      },
      CatchClause(node) {
        check(node.body)
      },
    }
  },
}
