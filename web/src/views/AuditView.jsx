export default function AuditView() {
  return <section className="panel" />;
}
