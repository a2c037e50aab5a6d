// Stands in for the dashboard until it lands.
export default function Dashboard() {
  return <div className="dashboard" />;
}
