// Shows that the bridge answers; the real pages replace this whole folder.
const bridge = window.webkit?.messageHandlers?.velmora
window.__velmoraEvent = () => {}
const out = document.getElementById('session')
if (bridge) {
  bridge.postMessage({ cmd: 'get_session', args: {} }).then(
    (session) => { out.textContent = session.logged_in ? `已登录：${session.username}` : '未登录' },
    (error) => { out.textContent = String(error?.message ?? error) },
  )
}
